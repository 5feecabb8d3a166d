/*
 * Runs the lookup as a coroutine that emits loading, awaits the source, then emits loaded or logs
 * the failure and emits error.
 */
#include "kelbo/presentation/geoip/geo_ip_cubit.h"

#include "kelbo/core/logger/crash_log.h"

namespace kelbo::app {

GeoIpCubit::GeoIpCubit(std::shared_ptr<GeoIpDataSource> source)
    : Cubit(GeoIpState::loadingState()), source_(std::move(source)) {}

toolkit::Future<void> GeoIpCubit::load() {
  // Keeps the holder alive across the await, even if the screen lets go of it meanwhile.
  auto self = this->self<GeoIpCubit>();
  if (isClosed()) co_return;
  emit(GeoIpState::loadingState());
  std::exception_ptr failure;
  std::optional<GeoInfo> info;
  try {
    info = co_await source_->fetch();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    core::CrashLog::write("geo ip load failed: " + toolkit::describeError(failure));
    if (!isClosed()) emit(GeoIpState::errorState());
    co_return;
  }
  if (isClosed()) co_return;
  emit(GeoIpState{GeoIpStatus::loaded, std::move(info)});
}

}  // namespace kelbo::app
