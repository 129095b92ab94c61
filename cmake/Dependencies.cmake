# Every library the code links, found once. Targets link parlivo::deps.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
pkg_check_modules(POCKETSPHINX REQUIRED IMPORTED_TARGET pocketsphinx sphinxbase)
pkg_check_modules(SECRET IMPORTED_TARGET libsecret-1)
# The neural engine: OpenBLAS for the matrix products (its pthread build, whose thread
# count the engine sets), FFTW3 in single precision for the STFT, SentencePiece for the
# translation models' tokenizers.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)
# OpenCC puts Chinese texts into the script of the reader's locale (Simplified, Taiwan or
# Hong Kong Traditional); its configurations and dictionaries come with the library.
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)

find_library(MP3LAME_LIB mp3lame REQUIRED)
find_path(MP3LAME_INCLUDE lame/lame.h REQUIRED)
find_library(ESPEAKNG_LIB espeak-ng REQUIRED)
find_path(ESPEAKNG_INCLUDE espeak-ng/speak_lib.h REQUIRED)

add_library(parlivo_deps INTERFACE)
add_library(parlivo::deps ALIAS parlivo_deps)
target_include_directories(parlivo_deps INTERFACE ${MP3LAME_INCLUDE} ${ESPEAKNG_INCLUDE})
target_link_libraries(parlivo_deps INTERFACE
  Threads::Threads Boost::boost nlohmann_json::nlohmann_json CURL::libcurl
  OpenSSL::SSL OpenSSL::Crypto SQLite::SQLite3 ZLIB::ZLIB pugixml::pugixml
  PkgConfig::PCRE2 PkgConfig::LIBZIP PkgConfig::MPG123 PkgConfig::SNDFILE
  PkgConfig::SAMPLERATE PkgConfig::PULSE PkgConfig::POCKETSPHINX
  PkgConfig::OPENBLAS PkgConfig::FFTW3F PkgConfig::SENTENCEPIECE PkgConfig::OPENCC
  ${MP3LAME_LIB} ${ESPEAKNG_LIB} ${CMAKE_DL_LIBS})
if(SECRET_FOUND)
  target_link_libraries(parlivo_deps INTERFACE PkgConfig::SECRET)
  target_compile_definitions(parlivo_deps INTERFACE PARLIVO_HAVE_LIBSECRET=1)
endif()
# Boost.Asio with C++20 coroutines. Asio and Beast are compiled once, in
# src/platform/AsioLibrary.cpp and BeastLibrary.cpp of parlivo_platform (their separate
# compilation mode): a file that includes them compiles only what it instantiates, and
# every target that includes them links parlivo_platform.
target_compile_definitions(parlivo_deps INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
# GCC 12 reports Asio 1.74's coroutine frame allocator as a mismatched new/delete pair.
target_compile_options(parlivo_deps INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
