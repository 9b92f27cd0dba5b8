# The named resources: the ten samples are looked up by name ("<sound>_flac"), so their file names make the names.
set(KESTRIX_SAMPLE_NAMES
    ball_kick ball_wall explosion game_over goal_pc goal_player
    power_up_bonus power_up_malus press_button win_panel)

set(KESTRIX_RESOURCE_FILES)
foreach(sample IN LISTS KESTRIX_SAMPLE_NAMES)
    list(APPEND KESTRIX_RESOURCE_FILES "${CMAKE_CURRENT_SOURCE_DIR}/Resources/Samples/${sample}.flac")
endforeach()

juce_add_binary_data(KestrixBinaryData
    HEADER_NAME BinaryData.h
    NAMESPACE BinaryData
    SOURCES ${KESTRIX_RESOURCE_FILES})
