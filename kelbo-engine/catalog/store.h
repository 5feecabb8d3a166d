// The catalog store: the last accepted envelope (catalog.sealed.json, byte for byte as the
// service sent it) and its ETag and version (catalog.meta.json) in the state directory.
// It refuses a catalog older than the last one seen. It keeps nothing in memory.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/base/clock.h"
#include "kelbo-engine/base/encoding.h"
#include "kelbo-engine/base/error.h"
#include "kelbo-engine/catalog/catalog.h"
#include "kelbo-engine/logx/logger.h"

namespace kelbo::catalog {

inline constexpr char kSealedFile[] = "catalog.sealed.json";
inline constexpr char kMetaFile[] = "catalog.meta.json";

// Detail of the "catalog: not newer than the cached one" error.
struct NotNewer {};
bool IsNotNewer(const base::Error& e);

class Store {
 public:
  struct Loaded {
    std::shared_ptr<const Catalog> catalog;
    std::string etag;
    bool expired = false;
  };

  // `log` is used as given (the engine derives it with "catalog"); `roots` are 32-byte
  // Ed25519 keys; `clock` is the device's clock, not the server-corrected one.
  Store(std::filesystem::path dir, std::string network_id, std::vector<base::Bytes> roots,
        logx::Logger log, const base::Clock& clock = base::SystemClock());

  // The cached catalog, also when expired; nothing when there is none or it does not
  // verify or parse.
  std::optional<Loaded> Load();
  // Checks, stores and returns a fresh envelope. An older one is the NotNewer error;
  // every other refusal is the envelope's CatalogError. A refused envelope leaves both
  // files as they were.
  base::Result<std::shared_ptr<const Catalog>> Apply(std::string_view envelope,
                                                     std::string_view etag);

 private:
  struct Meta {
    std::string etag;
    int64_t last_seen = 0;
  };
  Meta ReadMeta() const;
  int64_t NowUnix() const;

  std::filesystem::path dir_;
  std::string network_id_;
  std::vector<base::Bytes> roots_;
  logx::Logger log_;
  const base::Clock& clock_;
  std::mutex mu_;  // serialises Load and Apply; taken under no other lock of the store
};

}  // namespace kelbo::catalog
