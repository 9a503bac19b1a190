# Every test gets a label besides its component's: "lan" for the tests that build
# network namespaces or start a service (they need root and take seconds each), "slow"
# for the few that run longest on their own, "unit" for the rest. `ctest -L unit` is then
# the quick run.
#
# A test file is a LAN test file when it, or a header of its own folders it includes,
# includes one of the LAN helpers below; its suites are then "lan". The labels are set
# after gtest discovery, from the list of test names discovery leaves behind.

set(VELTRINO_LAN_HELPERS "support/(test_lan|daemon_process|netns_child|namespace_io_thread)\\.h")

# Tests that take ten seconds or more on their own even on a quiet machine, as regular
# expressions over the full test name.
set(VELTRINO_SLOW_TESTS
    "^QuicLan\\.SixteenMebibytesCrossADelayedLossyLink"
    "^QuicResumeLan\\.AnInterruptedBatchResumesAtTheConfirmedByte"
    "^ShareLan\\.StalledAndJunkConnectionsDoNotStopARealTransfer"
    "^ShareLan\\.APairingWithAnotherKeyThanTheResponderProvesFails"
    "^ShareLan\\.AFolderOfAThousandFilesKeepsItsTreeAndEveryHash"
    "^TransferToolJoint\\.EitherSideKilledMidwayResumes"
    "^LanDiscovery\\.AKilledPeerIsDroppedAndALiveOneNeverIs"
    "^ResponderOnLan\\.RecordsAreKeptFreshAndExpireWhenTheHostFallsSilent"
    "^DaemonRun\\.ReplaceNeverSignalsAHolderWhoseStartTimeDiffers"
    "^StreamTransfer\\.EveryFileArrivesWithTheSourcesHash"
    "^RoutingAcrossTheLan\\.AnotherKeysReofferIsAskedAbout"
    "^Cases/PeerPair\\.OpensMovesAndClosesOrFails/(intact_64_mib|one_percent_loss|reordered|duplicated)$"
    "^Table/WebRtcLoopCoturn\\.BytesCrossAfterSeveralRefreshesPastThePermissionsLife/"
)

function(veltrino_label_tests target component)
  get_target_property(sources ${target} SOURCES)
  get_target_property(include_dirs ${target} INCLUDE_DIRECTORIES)
  set(lan_suites)
  foreach(source ${sources})
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT path MATCHES "\\.cc$" OR NOT EXISTS "${path}")
      continue()
    endif()
    file(READ "${path}" text)
    set(seen "${text}")
    get_filename_component(folder "${path}" DIRECTORY)
    string(REGEX MATCHALL "#include \"[^\"]+\"" local_includes "${text}")
    foreach(line ${local_includes})
      string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" header "${line}")
      foreach(dir "${folder}" ${include_dirs})
        if(NOT dir MATCHES "^\\$<" AND EXISTS "${dir}/${header}")
          file(READ "${dir}/${header}" header_text)
          string(APPEND seen "${header_text}")
          break()
        endif()
      endforeach()
    endforeach()
    if(seen MATCHES "${VELTRINO_LAN_HELPERS}")
      string(REGEX MATCHALL "TEST(_F|_P)?\\([A-Za-z0-9_]+," declarations "${text}")
      foreach(declaration ${declarations})
        string(REGEX REPLACE "TEST(_F|_P)?\\(([A-Za-z0-9_]+)," "\\2" suite "${declaration}")
        list(APPEND lan_suites ${suite})
      endforeach()
    endif()
  endforeach()
  if(lan_suites)
    list(REMOVE_DUPLICATES lan_suites)
  endif()

  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  string(REPLACE "\\" "\\\\" slow_tests "${VELTRINO_SLOW_TESTS}")
  file(WRITE "${labels_file}" "\
set(lan_suites \"${lan_suites}\")
set(slow_tests \"${slow_tests}\")
foreach(test IN LISTS ${target}_TESTS)
  string(REGEX REPLACE \"^([^/.]*/)?([^./]+)\\\\..*\" \"\\\\2\" suite \"\${test}\")
  set(labels ${component})
  list(FIND lan_suites \"\${suite}\" at)
  if(at GREATER -1)
    list(APPEND labels lan)
  else()
    list(APPEND labels unit)
  endif()
  foreach(pattern IN LISTS slow_tests)
    if(test MATCHES \"\${pattern}\")
      list(APPEND labels slow)
      break()
    endif()
  endforeach()
  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")
endforeach()
")
  # After discovery's own include file, which defines the list of names.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# gtest discovery plus the labels above.
function(veltrino_discover_tests target component)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  veltrino_label_tests(${target} ${component})
endfunction()
