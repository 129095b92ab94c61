# The tests that run code on more than one thread: recognizer threads, the main-thread
# queue and background work, capture and playback, the upload loop, the HTTP client's
# worker and the host plugin's answer thread. `PARLIVO_SANITIZE=thread ./test` runs these
# (label "thread") under TSan.
foreach(name unit_recognition unit_speechengine unit_platform unit_capture unit_playback
             unit_controller unit_bridge unit_app integration_upload integration_backend
             integration_offlinespeech integration_plugin)
  if(TEST ${name})
    set_tests_properties(${name} PROPERTIES LABELS thread)
  endif()
endforeach()
