# Deployment settings: compiled into one small object per deployment (config/deployment.cpp.in).
#
# Two deployments exist in every build: the release one (the cache variables below) and the
# development one (the local stand-ins on loopback, WEXLOR_DEV_*). An executable links exactly one
# of them; which one is its target property WEXLOR_DEPLOYMENT ("development", or empty for the
# build's own). The build's own is the release deployment, or the development one when
# WEXLOR_DEV_BUILD is set (the dev preset), so `wexlor-app` of a release build never carries the
# development settings, while the end-to-end tests of the same build reach the stand-ins.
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

# The development deployment: the local stand-ins (tools/dev_services takes its ports from these).
set(WEXLOR_DEV_WORKSPACE_DOMAINS "wexlor.com;wexlor.localhost" CACHE STRING
    "Development deployment: the two workspace domains (production;staging)")
set(WEXLOR_DEV_DEFAULT_URL "http://app.wexlor.localhost:8790/" CACHE STRING
    "Development deployment: the local workspace stand-in")
set(WEXLOR_DEV_STT_BASE_URL "http://127.0.0.1:8791" CACHE STRING "Development deployment: the speech-to-text stand-in")
set(WEXLOR_DEV_ORCHESTRATOR_BASE_URL "http://127.0.0.1:8792" CACHE STRING
    "Development deployment: the orchestration stand-in")
set(WEXLOR_DEV_UPDATE_ENDPOINT "http://127.0.0.1:8793/latest.json" CACHE STRING
    "Development deployment: the local update host's manifest")
set(WEXLOR_DEV_BUILD OFF CACHE BOOL
    "The build's own deployment (wexlor-app, the test suites) is the development one (loads nothing from the development server unless asked)")

# Only names under localhost resolve to this machine by rule; any other name could be someone's.
if(NOT WEXLOR_DEVELOPMENT_HOST MATCHES "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*\\.localhost$")
  message(FATAL_ERROR "WEXLOR_DEVELOPMENT_HOST must be a host name under .localhost, not \"${WEXLOR_DEVELOPMENT_HOST}\"")
endif()

# wexlor_add_deployment(<name> <settings prefix> <development: true|false>): the object library
# wexlor_deployment_<name> with the settings <prefix>WORKSPACE_DOMAINS, <prefix>DEFAULT_URL, ...
# A development deployment also lets the updater fetch over plain http from a loopback host
# (the local update host); a release one cannot carry that.
function(wexlor_add_deployment name prefix development)
  list(LENGTH ${prefix}WORKSPACE_DOMAINS _count)
  if(NOT _count EQUAL 2)
    message(FATAL_ERROR "${prefix}WORKSPACE_DOMAINS must name exactly two domains (production;staging)")
  endif()
  set(WEXLOR_DEPLOYMENT_NAME ${name})
  list(GET ${prefix}WORKSPACE_DOMAINS 0 WEXLOR_DEPLOYMENT_DOMAIN_0)
  list(GET ${prefix}WORKSPACE_DOMAINS 1 WEXLOR_DEPLOYMENT_DOMAIN_1)
  set(WEXLOR_DEPLOYMENT_DEFAULT_URL "${${prefix}DEFAULT_URL}")
  set(WEXLOR_DEPLOYMENT_STT_BASE_URL "${${prefix}STT_BASE_URL}")
  set(WEXLOR_DEPLOYMENT_ORCHESTRATOR_BASE_URL "${${prefix}ORCHESTRATOR_BASE_URL}")
  set(WEXLOR_DEPLOYMENT_UPDATE_ENDPOINT "${${prefix}UPDATE_ENDPOINT}")
  set(WEXLOR_DEPLOYMENT_DEV_BUILD ${development})
  set(WEXLOR_DEPLOYMENT_INSECURE_LOOPBACK ${development})
  # A development deployment verifies packages with the development key when none is set; the
  # release one offers updates only with a key of its own (also when a development build holds it).
  if(development)
    set(WEXLOR_DEPLOYMENT_UPDATES true)
  elseif(WEXLOR_UPDATES AND NOT WEXLOR_UPDATE_PUBKEY STREQUAL "")
    set(WEXLOR_DEPLOYMENT_UPDATES true)
  else()
    set(WEXLOR_DEPLOYMENT_UPDATES false)
  endif()
  set(_source ${CMAKE_CURRENT_BINARY_DIR}/generated/deployment_${name}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/config/deployment.cpp.in ${_source} @ONLY)
  add_library(wexlor_deployment_${name} OBJECT ${_source})
  target_include_directories(wexlor_deployment_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(wexlor_deployment_${name} PRIVATE wexlor_warnings)
endfunction()
