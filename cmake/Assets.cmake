# The named resources: the ten samples, looked up by name ("<sound>_flac"), and the support button's images.
set(KESTRIX_SAMPLE_NAMES
    ball_kick ball_wall explosion game_over goal_pc goal_player
    power_up_bonus power_up_malus press_button win_panel)

set(KESTRIX_RESOURCE_FILES)
foreach(sample IN LISTS KESTRIX_SAMPLE_NAMES)
    list(APPEND KESTRIX_RESOURCE_FILES "${CMAKE_CURRENT_SOURCE_DIR}/Resources/Samples/${sample}.flac")
endforeach()

# The framework names a resource after its file. The images are named without an extension in the table, so
# they go in through copies that carry just that name.
foreach(image IN ITEMS supportButtonImage supportButtonHighlightImage unusedImage)
    set(copy "${CMAKE_CURRENT_BINARY_DIR}/resources/${image}")
    configure_file("${CMAKE_CURRENT_SOURCE_DIR}/Resources/Images/${image}.png" "${copy}" COPYONLY)
    list(APPEND KESTRIX_RESOURCE_FILES "${copy}")
endforeach()

juce_add_binary_data(KestrixBinaryData
    HEADER_NAME BinaryData.h
    NAMESPACE BinaryData
    SOURCES ${KESTRIX_RESOURCE_FILES})

# The offline picture is not a named resource: the overlay takes its bytes directly.
juce_add_binary_data(KestrixOfflineAlertData
    HEADER_NAME OfflineAlertData.h
    NAMESPACE OfflineAlertData
    SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/Resources/Images/OfflineAlert.svg.gz")
