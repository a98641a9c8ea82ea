# Server calls, account, keychain use and provider sign-in.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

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
set_source_files_properties(server_config.cpp TARGET_DIRECTORY desktop PROPERTIES
  COMPILE_DEFINITIONS "QUORBEL_WEB_HOST=\"${QUORBEL_WEB_HOST}\"")
target_link_libraries(desktop PUBLIC upload_core CURL::libcurl PRIVATE OpenSSL::Crypto)
