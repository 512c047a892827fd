# The one source of the registration values and build settings: the module's
# generated header and the bundle's property list are both made from these.
# A build that is not given the vendor's host name can never reach anyone's
# server: names under .invalid resolve nowhere.
set(PRISMATTE_VENDOR_HOST "moru.invalid" CACHE STRING "Host name of the vendor's web site")
set(PRISMATTE_SIGNING_IDENTITY "Developer ID Installer: Moru" CACHE STRING
    "The vendor's installer signing identity")
# SHA-256 of the installer signing certificate's public key (DER
# SubjectPublicKeyInfo, hex), several for key rotation. Empty: no package
# verifies, so updates always end at the download page.
set(PRISMATTE_SIGNING_PINS "" CACHE STRING
    "Pins of the installer signing key, comma-separated SHA-256 hex digests")
set(PRISMATTE_VERSION_BUILD 1 CACHE STRING "Build number of the plug-in version")
set(PRISMATTE_VERSION_STAGE 0) # develop

set(PRISMATTE_DISPLAY_NAME "MORU Prismatte")
set(PRISMATTE_MATCH_NAME "Moru Prismatte")
set(PRISMATTE_CATEGORY "MORU")
set(PRISMATTE_BUNDLE_ID "studio.moru.prismatte")
set(PRISMATTE_API_VERSION 13)
set(PRISMATTE_API_SUBVERSION 29)
set(PRISMATTE_RESERVED_INFO 8)
# Global set-up flags (After Effects); the code builds them from named flags
# and checks them against these at compile time.
set(PRISMATTE_OUT_FLAGS 0x06008004)
set(PRISMATTE_OUT_FLAGS2 0x2A001409)
math(EXPR PRISMATTE_OUT_FLAGS_DEC "${PRISMATTE_OUT_FLAGS}")
math(EXPR PRISMATTE_OUT_FLAGS2_DEC "${PRISMATTE_OUT_FLAGS2}")

set(PRISMATTE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${PRISMATTE_GENERATED_DIR}/resources/build_settings.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in ${PRISMATTE_GENERATED_DIR}/Info.plist @ONLY)
