/*
 * Answers each WebKit permission request of a view. Every request is refused unless the view shows
 * an app page. A media capture request is allowed only when it asks for video and for neither
 * audio nor the display. A device info request is allowed, and every other kind is refused.
 */
#include "host/platform/gtk/permission_requests.hpp"

#include "host/platform/gtk/app_page.hpp"

namespace vorn::host::platform::gtk {

namespace {

bool allowed(WebKitWebView* view, WebKitPermissionRequest* request) {
  if (!showing_app_page(view)) return false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    // The QR scanner needs a camera, nothing more: no microphone, no screen.
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    return webkit_user_media_permission_is_for_video_device(media) &&
           !webkit_user_media_permission_is_for_audio_device(media) &&
           !webkit_user_media_permission_is_for_display_device(media);
  }
  return WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);  // camera labels
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (allowed(view, request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  // TRUE marks the request as handled, so WebKit's default handling does not answer it again.
  return TRUE;
}

}  // namespace

SignalConnection answer_permission_requests(WebKitWebView* view) {
  return SignalConnection(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

}  // namespace vorn::host::platform::gtk
