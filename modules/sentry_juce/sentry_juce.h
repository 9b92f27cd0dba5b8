/*
  ==============================================================================

  BEGIN_JUCE_MODULE_DECLARATION

   ID:                 sentry_juce
   vendor:             Marvane
   version:            1.2.103
   name:               Crash reporting for Marvane plug-ins
   description:        Log files, assertion reports, crash capture and upload, and the user-feedback dialog.
   license:            Proprietary
   minimumCppStandard: 17

   dependencies:       juce_core juce_events juce_graphics juce_gui_basics juce_audio_processors

  END_JUCE_MODULE_DECLARATION

  ==============================================================================
*/

#pragma once
#define SENTRY_JUCE_H_INCLUDED

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

#include "Sentry.h"
#include "SentryNetworkLimits.h"
#include "SentryConnections.h"
#include "UserFeedbackDialog.h"
