/*
 * Keeps the last accepted catalog envelope on disk and decides whether a new one may replace it.
 * Load and Apply both verify an envelope against the roots and the network id and then parse its
 * payload. Apply also holds the version against the stored one, and writes only after every check
 * has passed.
 */
#include "kelbo-engine/catalog/store.h"

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/text.h"
#include "kelbo-engine/contract/envelope.h"
#include "kelbo-engine/contract/json_read.h"
#include "kelbo-engine/lockfile/file_lock.h"

namespace kelbo::catalog {

namespace {
constexpr char kNotNewer[] = "catalog: not newer than the cached one";
constexpr int64_t kSecondsPerHour = 3600;

// now - then, held within int64 for hostile times.
int64_t SecondsSince(int64_t now, int64_t then) {
  // The difference of two int64 values can need 65 bits, for example 1 - INT64_MIN, so it is taken
  // in 128 bits first.
  const __int128 d = static_cast<__int128>(now) - then;
  return d > INT64_MAX ? INT64_MAX : d < INT64_MIN ? INT64_MIN : static_cast<int64_t>(d);
}
}  // namespace

bool IsNotNewer(const base::Error& e) { return e.Is<NotNewer>(); }

// The clock is kept by reference and must outlive the store.
Store::Store(std::filesystem::path dir, std::string network_id, std::vector<base::Bytes> roots,
             logx::Logger log, const base::Clock& clock)
    : dir_(std::move(dir)),
      network_id_(std::move(network_id)),
      roots_(std::move(roots)),
      log_(std::move(log)),
      clock_(clock) {}

int64_t Store::NowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

Store::Meta Store::ReadMeta() const {
  // A missing, unreadable or malformed meta file reads as no ETag and last seen 0.
  auto text = base::ReadFile(dir_ / kMetaFile);
  if (!text) return {};
  auto j = base::ParseJson(*text);
  if (!j) return {};
  Meta m;
  contract::JsonReader r(*j, "meta");
  r.Str("etag", m.etag);
  r.Int("last_seen", m.last_seen);
  // One bad field discards both: a good ETag beside a last_seen of the wrong type is dropped too.
  if (!r.ok()) return {};
  return m;
}

std::optional<Store::Loaded> Store::Load() {
  std::lock_guard lock(mu_);
  auto sealed = base::ReadFile(dir_ / kSealedFile);
  if (!sealed) return std::nullopt;
  const Meta meta = ReadMeta();
  // The cached catalog is not held against the rollback rule: last seen 0.
  contract::Opened opened = contract::OpenCatalog(*sealed, roots_, network_id_, NowUnix(), 0);
  // Expiry is the one refusal let through here; the caller learns of it from the expired flag.
  // Apply refuses expired envelopes.
  if (!opened.Accepted() && !opened.Expired()) {
    log_.Warnf("cached catalog does not verify ({}) → ignoring it", opened.error->Text());
    return std::nullopt;
  }
  auto parsed = Parse(opened.payload);
  if (!parsed) {
    log_.Warnf("cached catalog does not parse ({}) → ignoring it", parsed.error().message());
    return std::nullopt;
  }
  if (opened.Expired()) {
    log_.Warnf("cached catalog v{} expired {}s ago → usable for API addresses only",
               opened.head.version, SecondsSince(NowUnix(), opened.head.expires_at));
  }
  return Loaded{std::make_shared<const Catalog>(std::move(*parsed)), meta.etag, opened.Expired()};
}

base::Result<std::shared_ptr<const Catalog>> Store::Apply(std::string_view envelope,
                                                          std::string_view etag) {
  std::lock_guard lock(mu_);
  const Meta meta = ReadMeta();
  const int64_t now = NowUnix();
  contract::Opened opened =
      contract::OpenCatalog(envelope, roots_, network_id_, now, meta.last_seen);
  if (opened.error) {
    // An older version gets its own error type and an info line, so that callers can tell it by
    // IsNotNewer from a rejected envelope, which is logged as an error.
    if (opened.error->reason == contract::kReasonRollback) {
      log_.Infof("response not applied: {}", opened.error->Text());
      return base::Fail(base::Error::With(NotNewer{}, kNotNewer));
    }
    log_.Errorf("T4R-174: catalog rejected: {}", opened.error->Text());
    return base::Fail(opened.error->ToError());
  }
  auto parsed = Parse(opened.payload);
  // Parsing comes before the first write, so a payload that verifies but does not decode never
  // replaces the cached one.
  if (!parsed) return std::unexpected(parsed.error());

  if (auto s = lockfile::MkdirAll(dir_, 0700); !s) return std::unexpected(s.error());
  // The envelope is written before the meta file, so last_seen is never raised for an envelope
  // that was not stored.
  if (auto s = base::WriteFileAtomic(dir_ / kSealedFile, envelope, 0600); !s) {
    return std::unexpected(s.error());
  }
  base::OrderedJson m;
  m["etag"] = std::string(etag);
  // This becomes the floor for the next Apply: after version 5, another 5 passes and 4 is refused.
  m["last_seen"] = opened.head.version;
  if (auto s = base::WriteFileAtomic(dir_ / kMetaFile, base::Dump(m), 0600); !s) {
    return std::unexpected(s.error());
  }
  // The hours are rounded down: 30 hours and 59 seconds are logged as 30h. The node count must be
  // read before the catalog is moved out below.
  log_.Infof("catalog v{} applied: {} nodes, expires in {}h, etag={}", opened.head.version,
             parsed->nodes.size(), (opened.head.expires_at - now) / kSecondsPerHour,
             base::StripControl(etag));
  return std::make_shared<const Catalog>(std::move(*parsed));
}

}  // namespace kelbo::catalog
