# The tests that run code on more than one thread: recognizer threads, the main-thread
# queue and background work, capture and playback, the upload loop, the HTTP client's
# worker (behind every sign-in, upload and cloud request) and the host plugin's answer
# thread. `PARLIVO_SANITIZE=thread ./test` runs these (label "thread") under TSan. Every
# unit and integration program reaches one of them except unit_layers, which only reads
# source files. A name here that is no longer a test stops the configuration, so a renamed
# program cannot drop out of the TSan run unnoticed.
foreach(name unit_app unit_bridge unit_data unit_platform unit_screens
             unit_services unit_speech unit_ui
             integration_assistant integration_backend integration_cloudspeech integration_crash
             integration_chatmodel integration_models integration_neuralspeech integration_offlinespeech integration_plugin integration_servers integration_terminal
             integration_transcribe integration_upload)
  if(NOT TEST ${name})
    message(FATAL_ERROR "tests/sanitize/ThreadTests.cmake names ${name}, which is not a test")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS thread)
endforeach()
