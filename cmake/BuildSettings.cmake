# Settings of the build: the maker's identifiers and addresses, and the secrets.
# Secrets have no value in the repository. When one is not given with -D, a random value is
# generated once into this build folder's cache. Nothing here prints a secret.

set(QUARVEL_IDENTIFIER "com.quarvel" CACHE STRING "Application identifier; names the per-user data folder")
set(QUARVEL_PRODUCT_NAME "Quarvel" CACHE STRING "Product name")
set(QUARVEL_AUTHOR "Quarvel Developers" CACHE STRING "Package author name")
set(QUARVEL_SERVICE_ORIGIN "https://api.quarvel.invalid" CACHE STRING "The maker's service origin (https, no trailing slash)")
set(QUARVEL_UPDATER_HOST "updates.quarvel.invalid" CACHE STRING "Host of the update service")
set(QUARVEL_UPDATER_PUBKEY "" CACHE STRING "Updater public key: base64 of a minisign public-key file (empty: every update is refused)")
set(QUARVEL_WEBSITE_ORIGIN "https://quarvel.invalid" CACHE STRING "The product web site's origin")
set(QUARVEL_GA4_MEASUREMENT_ID "G-QUARVEL000" CACHE STRING "GA4 measurement identifier")
set(QUARVEL_GA4_COLLECT_URL "https://www.google-analytics.com/mp/collect" CACHE STRING "GA4 Measurement Protocol collection endpoint")
set(QUARVEL_DOH_HOST "dns.quarvel.invalid" CACHE STRING "Host of the DNS-over-HTTPS service probed by is_online")
set(QUARVEL_DESKTOP_UA_SITE_DOMAIN "quarvel.invalid" CACHE STRING "Registrable domain that gets the desktop user agent")
set(QUARVEL_DEV_URL "http://localhost:1420" CACHE STRING "Front-end development URL (development builds only)")

# quarvel_secret(<var> <hex-length>): a cache variable holding a random lowercase hex text
# unless the builder gave one.
function(quarvel_secret var nhex docstring)
  if(NOT DEFINED CACHE{${var}} OR "$CACHE{${var}}" STREQUAL "")
    math(EXPR nbytes "(${nhex} + 1) / 2")
    file(READ /dev/urandom rnd LIMIT ${nbytes} HEX)
    string(SUBSTRING "${rnd}" 0 ${nhex} rnd)
    set(${var} "${rnd}" CACHE STRING "${docstring}" FORCE)
    mark_as_advanced(${var})
  endif()
endfunction()

quarvel_secret(QUARVEL_GATEWAY_TOKEN 32 "Gateway access token (32 lowercase hex characters)")
quarvel_secret(QUARVEL_CIPHER_PASSPHRASE 31 "Default passphrase of the string cipher (31 printable characters)")
quarvel_secret(QUARVEL_GA4_API_SECRET 22 "GA4 Measurement Protocol API secret")

set(QUARVEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in
               ${QUARVEL_GENERATED_DIR}/quarvel/build_settings.h @ONLY)
add_library(quarvel_build_settings INTERFACE)
target_include_directories(quarvel_build_settings INTERFACE ${QUARVEL_GENERATED_DIR})
