// The public-IP screen's state holder: one lookup per opening of the screen and per press of
// its refresh button. Made for one showing of the screen and closed when it leaves.
#pragma once

#include <memory>
#include <optional>

#include "kelbo/data/network_tools/geo_info.h"
#include "kelbo/data/network_tools/geo_ip_data_source.h"
#include "kelbo/toolkit/cubit.h"

namespace kelbo::app {

enum class GeoIpStatus { loading, loaded, error };

struct GeoIpState {
  GeoIpStatus status = GeoIpStatus::loading;
  std::optional<GeoInfo> info;  // only with loaded

  static GeoIpState loadingState() { return {GeoIpStatus::loading, std::nullopt}; }
  static GeoIpState errorState() { return {GeoIpStatus::error, std::nullopt}; }
  bool operator==(const GeoIpState&) const = default;
};

class GeoIpCubit : public toolkit::Cubit<GeoIpState> {
 public:
  explicit GeoIpCubit(std::shared_ptr<GeoIpDataSource> source);

  // Loading, then loaded or error. Never fails.
  toolkit::Future<void> load();
  toolkit::Future<void> refresh() { return load(); }

 private:
  std::shared_ptr<GeoIpDataSource> source_;
};

}  // namespace kelbo::app
