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

# The typeface every text of the product is drawn with, carried in the program so that its look is the same on
# every machine, whatever fonts that machine has. Taken at build time from Debian's package (scripts/setup-debian.sh
# installs fonts-liberation2); its licence lies in Resources/Fonts.
set(KESTRIX_TYPEFACE_FILE "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"
    CACHE FILEPATH "The TrueType file of the typeface that the plug-in carries and draws its text with")
if(NOT EXISTS "${KESTRIX_TYPEFACE_FILE}")
    message(FATAL_ERROR "The plug-in's typeface ${KESTRIX_TYPEFACE_FILE} is missing: run scripts/setup-debian.sh "
                        "(it installs fonts-liberation2) or set KESTRIX_TYPEFACE_FILE")
endif()

# Through a copy of a fixed name, so that the code's name for the data does not follow the file chosen.
set(KESTRIX_TYPEFACE_COPY "${CMAKE_CURRENT_BINARY_DIR}/resources/productTypeface")
configure_file("${KESTRIX_TYPEFACE_FILE}" "${KESTRIX_TYPEFACE_COPY}" COPYONLY)

juce_add_binary_data(KestrixTypefaceData
    HEADER_NAME ProductTypefaceData.h
    NAMESPACE ProductTypefaceData
    SOURCES "${KESTRIX_TYPEFACE_COPY}")
