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
# The identity service and the service's cloud functions. The web API key is this build's own
# key; another deployment sets its key here.
set(KELBO_IDENTITY_BASE "https://identitytoolkit.googleapis.com" CACHE STRING
    "Scheme and host of the identity service's REST endpoint")
set(KELBO_IDENTITY_TOKEN_BASE "https://securetoken.googleapis.com" CACHE STRING
    "Scheme and host of the identity service's token endpoint")
set(KELBO_IDENTITY_API_KEY_DEFAULT "Kq7WmPx2Lr9DfTz4Nb8VcHs1Jy6GkQe3Mu5XoRd")
set(KELBO_IDENTITY_API_KEY "${KELBO_IDENTITY_API_KEY_DEFAULT}" CACHE STRING
    "Web API key of the identity service")
# An empty key fails every identity call; a build tree configured before the key had a default
# still holds the empty text in its cache, so it takes the default too.
if(KELBO_IDENTITY_API_KEY STREQUAL "")
  set_property(CACHE KELBO_IDENTITY_API_KEY PROPERTY VALUE "${KELBO_IDENTITY_API_KEY_DEFAULT}")
endif()
set(KELBO_CLOUD_FUNCTIONS_BASE "https://functions.kelbo.app" CACHE STRING
    "Base address of the service's cloud functions")
