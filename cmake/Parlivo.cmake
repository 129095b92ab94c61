# parlivo_add_folders(target base folder...): adds every .cpp of base/folder to target,
# and includes base/folder/CMakeLists.txt when the folder has one (for extra links).
function(parlivo_add_folders target base)
  foreach(folder ${ARGN})
    set(dir ${CMAKE_SOURCE_DIR}/${base}/${folder})
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(sources)
      target_sources(${target} PRIVATE ${sources})
    endif()
    if(EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/folders/${base}/${folder})
    endif()
  endforeach()
endfunction()

# What a test's environment sets so that no model is found or fetched: an empty hub cache of
# its own, and the hub's offline switch. The programs in PARLIVO_TESTS_WITH_MODELS keep the
# machine's cache and reach the hub (the model store's tests, the neural engine's).
set(PARLIVO_NO_MODELS_ENV
    "HF_HUB_OFFLINE=1;HF_HOME=${CMAKE_BINARY_DIR}/test-no-models;HF_HUB_CACHE=${CMAKE_BINARY_DIR}/test-no-models/hub")
set(PARLIVO_TESTS_WITH_MODELS unit_platform integration_models integration_neuralspeech integration_translation
    integration_chatmodel integration_chat e2e_assistant)

# parlivo_add_test_folders(kind): one GoogleTest program per folder of tests/<kind>,
# named <kind>_<folder>, registered with CTest as one test. The folders follow the layers
# of src; a layer's subfolders (tests/unit/platform/ui for src/platform/ui) are compiled
# into the layer's program, so a two-core machine links one program per layer.
function(parlivo_add_test_folders kind)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/${kind}/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry})
      get_filename_component(folder ${entry} NAME)
      file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${entry}/*.cpp)
      if(sources)
        set(name ${kind}_${folder})
        add_executable(${name} ${sources})
        target_link_libraries(${name} PRIVATE parlivo_app parlivo_testsupport GTest::gmock GTest::gtest_main)
        parlivo_test_precompiled_headers(${name})
        add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
        # Programs that do not test the neural engine get an empty model cache and no hub,
        # so that a session on the default engine never downloads a model and always
        # meets the same engine, whatever this machine's cache holds.
        set(model_env "")
        if(NOT name IN_LIST PARLIVO_TESTS_WITH_MODELS)
          set(model_env ";${PARLIVO_NO_MODELS_ENV}")
        endif()
        set_tests_properties(${name} PROPERTIES
          ENVIRONMENT "PARLIVO_BUILD_DIR=${CMAKE_BINARY_DIR};PARLIVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}${model_env}"
          TIMEOUT 600)
        if(EXISTS ${entry}/CMakeLists.txt)
          add_subdirectory(${entry} ${CMAKE_BINARY_DIR}/tests/${kind}/${folder})
        endif()
      endif()
    endif()
  endforeach()
endfunction()

# parlivo_test_precompiled_headers(target): the test programs share one precompiled header
# (the libraries' one does not fit them: programs are compiled -fPIE, libraries -fPIC). The
# first program makes it; the others read it.
function(parlivo_test_precompiled_headers target)
  get_property(first GLOBAL PROPERTY PARLIVO_TEST_PCH)
  if(first)
    target_precompile_headers(${target} REUSE_FROM ${first})
  else()
    target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/Precompiled.h)
    set_property(GLOBAL PROPERTY PARLIVO_TEST_PCH ${target})
  endif()
endfunction()
