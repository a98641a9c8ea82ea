# Server calls, account, keychain use and provider sign-in.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

target_sources(desktop PRIVATE
  account.cpp
  account_apple.cpp
  account_error.cpp
  account_social.cpp
  api_client.cpp
  api_client_records.cpp
  api_error.cpp
  api_types.cpp
  api_upload_file.cpp
  apple_pending.cpp
  cabinet.cpp
  http_session.cpp
  keychain.cpp
  loc_text.cpp
  oauth_return.cpp
  pkce.cpp
  private_temp.cpp
  server_config.cpp
  url_text.cpp
  utf8.cpp
)
set_source_files_properties(server_config.cpp PROPERTIES
  COMPILE_DEFINITIONS "QUORBEL_WEB_HOST=\"${QUORBEL_WEB_HOST}\"")
target_link_libraries(desktop PUBLIC CURL::libcurl PRIVATE OpenSSL::Crypto PkgConfig::UUID)

# Request headers and the version tag belong to the upload library; until it
# joins the build they are compiled here.
if(NOT TARGET upload_core)
  target_sources(desktop PRIVATE
    ${PROJECT_SOURCE_DIR}/upload_core/client_version.cpp
    ${PROJECT_SOURCE_DIR}/upload_core/request_headers.cpp
  )
  target_link_libraries(desktop PRIVATE PkgConfig::ICU_UC)
endif()
