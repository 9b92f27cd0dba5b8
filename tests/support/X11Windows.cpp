// Plain Xlib, in this file alone: its headers define macros (None, Status, Bool) that clash with other headers.
#include "X11Windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <functional>

namespace kestrix::test
{
    namespace
    {
        /** A connection of the caller's own for the length of one question. */
        struct Connection
        {
            // XOpenDisplay with nullptr connects to the display named by DISPLAY; when no server
            // answers, display stays null and each caller checks it before using it.
            Connection() : display (XOpenDisplay (nullptr)) {}
            ~Connection()   { if (display != nullptr) XCloseDisplay (display); }

            ::Display* display;
        };

        // Reads one 32-bit CARDINAL from the window's property. It gives nothing when the read
        // fails or the window lacks the property, and also when the type, format or count do not
        // match. Xlib hands 32-bit properties back as longs, which is why an unsigned long is
        // read.
        std::optional<unsigned long> processOf (::Display* display, ::Window window, Atom pidAtom)
        {
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, remaining = 0;
            unsigned char* data = nullptr;

            if (XGetWindowProperty (display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                    &remaining, &data) != Success || data == nullptr)
                return std::nullopt;

            std::optional<unsigned long> pid;

            if (type == XA_CARDINAL && format == 32 && count == 1)
                pid = *reinterpret_cast<unsigned long*> (data);

            XFree (data);
            return pid;
        }

        // Depth-first over the whole subtree: a window is visited before its children.
        void forEachWindow (::Display* display, ::Window window, const std::function<void (::Window)>& visit)
        {
            visit (window);

            ::Window root = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;

            // A zero result means the query failed, for instance for a window that has just gone;
            // that window's subtree is then skipped.
            if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
                return;

            for (unsigned int i = 0; i < count; ++i)
                forEachWindow (display, children[i], visit);

            if (children != nullptr)
                XFree (children);
        }

        // Windows come and go while the tree is read; an error about one that just went is no failure.
        int ignoreErrors (::Display*, XErrorEvent*)     { return 0; }
    }

    DisplayConnection::DisplayConnection() : display (XOpenDisplay (nullptr)) {}

    DisplayConnection::~DisplayConnection()
    {
        if (display != nullptr)
            XCloseDisplay (static_cast<::Display*> (display));
    }

    bool windowManagerRuns()
    {
        Connection c;

        if (c.display == nullptr)
            return false;

        // One selection per screen: screen 0 gives "WM_S0". A window manager owns it while it
        // manages that screen.
        const auto selection = "WM_S" + std::to_string (DefaultScreen (c.display));
        return XGetSelectionOwner (c.display, XInternAtom (c.display, selection.c_str(), False)) != 0;
    }

    std::optional<juce::Rectangle<int>> findShownWindowOf (pid_t pid)
    {
        Connection c;

        if (c.display == nullptr)
            return std::nullopt;

        // Errors are swallowed for the whole walk. The previous handler comes back only after the
        // sync below, so errors from the walk's requests still reach this one.
        const auto previousHandler = XSetErrorHandler (ignoreErrors);
        const auto root = DefaultRootWindow (c.display);
        // With only-if-exists set, the atom is 0 when no client has ever made it. Then no window
        // can carry it, and the walk is skipped.
        const auto pidAtom = XInternAtom (c.display, "_NET_WM_PID", True);
        const juce::Rectangle<int> screen (DisplayWidth (c.display, DefaultScreen (c.display)),
                                           DisplayHeight (c.display, DefaultScreen (c.display)));
        std::optional<juce::Rectangle<int>> largest;

        if (pidAtom != 0)
        {
            forEachWindow (c.display, root, [&] (::Window w)
            {
                const auto owner = processOf (c.display, w, pidAtom);

                if (! owner || *owner != (unsigned long) pid)
                    return;

                XWindowAttributes attributes {};

                if (XGetWindowAttributes (c.display, w, &attributes) == 0 || attributes.map_state != IsViewable)
                    return;

                int x = 0, y = 0;
                ::Window child = 0;
                // The attributes give x and y relative to the parent, so the window's origin is
                // translated to root coordinates here.
                XTranslateCoordinates (c.display, w, root, 0, 0, &x, &y, &child);

                // A 400×300 window at (1800, 0) on a screen 1920 wide clips to 120×300.
                const auto area = juce::Rectangle<int> (x, y, attributes.width, attributes.height).getIntersection (screen);

                if (! area.isEmpty() && (! largest || area.getWidth() * area.getHeight() > largest->getWidth() * largest->getHeight()))
                    largest = area;
            });
        }

        // Waits until the server has answered every request, so that late errors arrive while they
        // are still ignored.
        XSync (c.display, False);
        XSetErrorHandler (previousHandler);
        return largest;
    }
}
