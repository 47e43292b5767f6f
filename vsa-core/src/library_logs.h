// Messages of the libraries vsa-core brings into the host (libgsf reading compound documents, and
// GLib and GObject under it) go to vsa-core's trace, never to the host's standard error, where an
// SAP work process would print them between its own lines. They are routed while vsa-core is
// loaded and handed back when it is unloaded: GLib stays in the process (the host may use it
// itself), and a handler left pointing into unloaded code would crash the host at the next
// message.
#pragma once

// The GLib log domains routed to the trace: every domain libgsf logs under, GLib's own, and the
// default domain (nullptr).
inline constexpr const char* VSA_ROUTED_LOG_DOMAINS[] = {
    "libgsf", "libgsf:msole", "libgsf:zip", "libgsf:tar", "libgsf:open_pkg",
    "GLib",   "GLib-GObject", "GLib-GIO",   "GModule",    nullptr,
};

// Adds a handler for every level of each routed domain: errors, criticals and warnings are traced
// at level 3, messages, information and debugging output at level 6. A handler the host set for
// one of these domains before is shadowed, not removed. Calling it again changes nothing.
void VsaRouteLibraryLogs();
// Removes exactly the handlers VsaRouteLibraryLogs added; the host's come back into force.
void VsaRestoreLibraryLogs();
