# OpenSSL 3, cross-built and installed by scripts/setup into a local prefix.
set(OPENSSL_PREFIX ${QUORVEX_DEPS}/openssl)
if(NOT EXISTS ${OPENSSL_PREFIX}/lib/libssl.a)
  message(FATAL_ERROR "OpenSSL for mingw-w64 not found in ${OPENSSL_PREFIX}: run scripts/setup")
endif()
add_library(openssl_crypto STATIC IMPORTED GLOBAL)
set_target_properties(openssl_crypto PROPERTIES
  IMPORTED_LOCATION ${OPENSSL_PREFIX}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_PREFIX}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
add_library(openssl_ssl STATIC IMPORTED GLOBAL)
set_target_properties(openssl_ssl PROPERTIES
  IMPORTED_LOCATION ${OPENSSL_PREFIX}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES openssl_crypto)
