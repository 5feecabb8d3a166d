# The application's web addresses and host names, one place for every component that uses
# them. The shipped defaults are placeholders; a release sets real values with -D... at
# configure time.
set(KELBO_WEBSITE_BASE_URL "https://kelbo.example" CACHE STRING
    "The product website's base address: scheme and host, no path")
set(KELBO_SUPPORT_MAIL "support@kelbo.example" CACHE STRING "Support mail address")
set(KELBO_LINK_HOST "link.kelbo.app" CACHE STRING
    "Host of the attribution service's web links, which the launcher forwards to the running instance")
# The connectivity probe's web host is the website's unless set apart.
set(KELBO_WEB_HOST "" CACHE STRING
    "Host name probed on port 443 for connectivity (empty: the website's host)")
if(KELBO_WEB_HOST STREQUAL "")
  string(REGEX REPLACE "^[a-zA-Z]+://([^/:]+).*$" "\\1" KELBO_WEB_HOST_EFFECTIVE
         "${KELBO_WEBSITE_BASE_URL}")
else()
  set(KELBO_WEB_HOST_EFFECTIVE "${KELBO_WEB_HOST}")
endif()
set(KELBO_PUBLIC_RESOLVER "1.1.1.1" CACHE STRING
    "IPv4 address of a public DNS resolver that accepts TCP on port 443, probed through the tunnel")
# The network tools' public endpoints: host names only (the tools fix the schemes and paths).
set(KELBO_GEOIP_HOST "geoip.kelbo.example" CACHE STRING
    "Host of the IP-geolocation JSON service (asked over plain HTTP)")
set(KELBO_SPEEDTEST_FILE_HOST "speed.kelbo.example" CACHE STRING
    "Host of the speed test's download file (HTTPS, byte-range requests)")
set(KELBO_SPEEDTEST_UPLOAD_HOST "speed.kelbo.example" CACHE STRING
    "Host of the speed test's upload sink (HTTPS)")
