# Deployment settings: compiled into the built-in configuration (config/deployment.hpp).
# The dev preset points the remote services at the local stand-ins on loopback.
set(WEXLOR_WORKSPACE_DOMAINS "wexlor.com;wexlor-staging.com" CACHE STRING
    "The two workspace domains: production first, then staging")
set(WEXLOR_DEVELOPMENT_HOST "wexlor.localhost" CACHE STRING
    "The local development host of the workspace web app (a name under the reserved localhost domain)")
set(WEXLOR_DEFAULT_URL "https://app.wexlor.com" CACHE STRING
    "Address of the workspace web app shown in the main window when WEXLOR_URL is not set")
set(WEXLOR_STT_BASE_URL "https://stt.wexlor.com" CACHE STRING "Base address of the speech-to-text service")
set(WEXLOR_ORCHESTRATOR_BASE_URL "https://ai.wexlor.com" CACHE STRING "Base address of the orchestration service")
set(WEXLOR_UPDATE_ENDPOINT "https://releases.wexlor.com/latest.json" CACHE STRING "The update manifest address")
set(WEXLOR_UPDATE_PUBKEY "" CACHE STRING
    "The minisign public key (Base64 of the key file) that verifies update packages; empty in a development build uses the development key")
# A build that cannot verify a package must not offer one: without a key, a release build is
# built with updates switched off, and asking for updates without a key stops the configure.
if(WEXLOR_DEV_BUILD OR NOT WEXLOR_UPDATE_PUBKEY STREQUAL "")
  set(_wexlor_updates_default ON)
else()
  set(_wexlor_updates_default OFF)
endif()
set(WEXLOR_UPDATES ${_wexlor_updates_default} CACHE BOOL
    "Offer updates (a release build needs WEXLOR_UPDATE_PUBKEY for them); OFF: no update is ever offered")
if(WEXLOR_UPDATES AND NOT WEXLOR_DEV_BUILD AND WEXLOR_UPDATE_PUBKEY STREQUAL "")
  message(FATAL_ERROR "WEXLOR_UPDATES is ON but WEXLOR_UPDATE_PUBKEY is empty: a release build verifies every update "
                      "package with the deployment's minisign public key. Set WEXLOR_UPDATE_PUBKEY to the Base64 of "
                      "that key file, or configure with -DWEXLOR_UPDATES=OFF to build without updates.")
endif()
if(WEXLOR_UPDATES)
  set(WEXLOR_UPDATES_BOOL true)
else()
  set(WEXLOR_UPDATES_BOOL false)
  message(STATUS "This build offers no updates (WEXLOR_UPDATES is OFF; a release build needs WEXLOR_UPDATE_PUBKEY for them)")
endif()
set(WEXLOR_CODE_HOST_ORIGIN "https://code.wexlor.com" CACHE STRING
    "The https origin of the public code-hosting site the pages may connect to")
set(WEXLOR_WEBSITE_URL "https://wexlor.com" CACHE STRING
    "The maker's web site (its /changelog page is linked from the update dialog)")
set(WEXLOR_DEV_BUILD OFF CACHE BOOL "A development build (loads nothing from the development server unless asked)")
option(WEXLOR_UPDATE_INSECURE_LOOPBACK
       "Development builds only: let the updater fetch over plain http from a loopback host (the local update host)" OFF)
if(WEXLOR_UPDATE_INSECURE_LOOPBACK AND NOT WEXLOR_DEV_BUILD)
  message(FATAL_ERROR "WEXLOR_UPDATE_INSECURE_LOOPBACK is for development builds only (set WEXLOR_DEV_BUILD)")
endif()
if(WEXLOR_UPDATE_INSECURE_LOOPBACK)
  set(WEXLOR_UPDATE_INSECURE_LOOPBACK_BOOL true)
else()
  set(WEXLOR_UPDATE_INSECURE_LOOPBACK_BOOL false)
endif()

list(LENGTH WEXLOR_WORKSPACE_DOMAINS _wexlor_domain_count)
if(NOT _wexlor_domain_count EQUAL 2)
  message(FATAL_ERROR "WEXLOR_WORKSPACE_DOMAINS must name exactly two domains (production;staging)")
endif()
# Only names under localhost resolve to this machine by rule; any other name could be someone's.
if(NOT WEXLOR_DEVELOPMENT_HOST MATCHES "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*\\.localhost$")
  message(FATAL_ERROR "WEXLOR_DEVELOPMENT_HOST must be a host name under .localhost, not \"${WEXLOR_DEVELOPMENT_HOST}\"")
endif()
list(GET WEXLOR_WORKSPACE_DOMAINS 0 WEXLOR_WORKSPACE_DOMAIN_0)
list(GET WEXLOR_WORKSPACE_DOMAINS 1 WEXLOR_WORKSPACE_DOMAIN_1)
if(WEXLOR_DEV_BUILD)
  set(WEXLOR_CODE_HOST_ORIGIN "https://code.wexlor.com" CACHE STRING
    "The https origin of the public code-hosting site the pages may connect to")
set(WEXLOR_DEV_BUILD_BOOL true)
else()
  set(WEXLOR_CODE_HOST_ORIGIN "https://code.wexlor.com" CACHE STRING
    "The https origin of the public code-hosting site the pages may connect to")
set(WEXLOR_DEV_BUILD_BOOL false)
endif()
