# The application library lib/libapp.so: the entry plus every component library that the
# subdirectories listed in the global property KELBO_APP_LIBS.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KELBO_GTKMM3 REQUIRED IMPORTED_TARGET gtkmm-3.0)

get_property(_kelbo_app_libs GLOBAL PROPERTY KELBO_APP_LIBS)
add_library(app SHARED ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(app PRIVATE kelbo_options ${_kelbo_app_libs} PkgConfig::KELBO_GTKMM3)
set_target_properties(app PROPERTIES
  OUTPUT_NAME app
  LIBRARY_OUTPUT_DIRECTORY "${KELBO_BUNDLE_DIR}/lib"
  BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
install(TARGETS app LIBRARY DESTINATION lib/kelbo/lib)

# The assets folder beside the launcher: data/assets, in the build tree as when installed.
set(_kelbo_assets "${CMAKE_CURRENT_LIST_DIR}/assets")
file(MAKE_DIRECTORY "${KELBO_BUNDLE_DIR}/data/assets")
if(EXISTS "${_kelbo_assets}")
  add_custom_target(app_assets ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${_kelbo_assets}" "${KELBO_BUNDLE_DIR}/data/assets"
    COMMENT "Copying the application's assets")
  install(DIRECTORY "${_kelbo_assets}/" DESTINATION lib/kelbo/data/assets)
else()
  install(DIRECTORY DESTINATION lib/kelbo/data/assets)
endif()
