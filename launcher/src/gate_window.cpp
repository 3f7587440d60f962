/*
 * Shows the launcher's page in a GTK window with a WebKit view and serves that page's requests.
 * on_message checks where a message comes from, parses it, and passes it to the command
 * dispatcher, the window or the folder dialog; the reply goes back through a reply_slot.
 * on_app_request supplies the page's files from the embedded assets, and on_decide_policy keeps
 * navigation among them. The GTK calls belong to the UI thread, while commands may run on the
 * pool's threads. One window_shell on the stack of window_shell_run is shared by the callbacks, so
 * the pool must be finished before that function returns.
 */
#include "gate_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "gate_commands.h"
#include "gate_policy.h"
#include "gate_text.h"

namespace {

// The state of the one window. The GTK callbacks receive it as a raw pointer, and `closing` and
// the press fields are plain values because the signal handlers that change them run on the UI
// thread.
struct window_shell {
  AppRef app;
  const ShellConfig *config = nullptr;
  GtkWidget *window = nullptr;
  WebKitWebView *view = nullptr;
  GThreadPool *pool = nullptr;
  GtkFileChooserNative *dialog = nullptr;
  bool closing = false;
  // The last press of the primary button on the view, still held: what a
  // window drag starts from.
  bool pressed = false;
  // Kept from the press event because gtk_window_begin_move_drag asks for the button, the root
  // coordinates and the time of the press that began the drag.
  guint press_button = 0;
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

// One reply to one message of the page. The answer may come from a task
// thread; it is delivered on the UI thread, exactly once.
struct reply_slot {
  window_shell *shell;
  WebKitScriptMessageReply *reply;
  JSCContext *context;
  std::atomic<bool> answered{false};

  // Takes its own references, because the answer may come long after on_message has returned and
  // WebKit has let go of its own.
  reply_slot(window_shell *s, WebKitScriptMessageReply *r, JSCContext *c)
      : shell(s), reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~reply_slot() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

using reply_ref = std::shared_ptr<reply_slot>;

// Carries an answer to the UI thread. Its share in the slot keeps the reply and the context alive
// until deliver_answer has run.
struct pending_answer {
  reply_ref slot;
  std::string text;
};

gboolean deliver_answer(gpointer data) {
  std::unique_ptr<pending_answer> a(static_cast<pending_answer *>(data));
  // After the window closed, the page is gone: the reply is only released.
  if (!a->slot->shell->closing) {
    // The JSON goes back to the page as a string value, created in the context the message came
    // from.
    JSCValue *v = jsc_value_new_string(a->slot->context, a->text.c_str());
    webkit_script_message_reply_return_value(a->slot->reply, v);
    g_object_unref(v);
  }
  return G_SOURCE_REMOVE;
}

void answer(const reply_ref &slot, bool ok, const std::string &value_json) {
  // The exchange lets the first caller through and turns away the later ones, even when two
  // threads answer at the same moment.
  if (slot->answered.exchange(true)) return;
  auto *a = new pending_answer{slot, shell_answer(ok, value_json)};
  // Called on the UI thread while the loop runs, this delivers at once; from a task thread it
  // queues the delivery for the loop. deliver_answer frees the object.
  g_main_context_invoke(nullptr, deliver_answer, a);
}

// The cleaning has to come first: dump() throws on invalid UTF-8, and file names can hold any
// bytes.
std::string json_text(const std::string &s) { return nlohmann::json(utf8_clean(s)).dump(); }

void refuse(const reply_ref &slot, const std::string &why) {
  fprintf(stderr, "[vellgate] refused a request from the page: %s\n", why.c_str());
  answer(slot, false, json_text(why));
}

// Runs on a pool thread. The task was put on the heap for the C interface, and this function owns
// and deletes it.
void run_task(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()> *>(data));
  (*task)();
}

void window_request(window_shell *s, WindowOp op, const reply_ref &slot) {
  GtkWindow *w = GTK_WINDOW(s->window);
  switch (op) {
    case WindowOp::minimize:
      gtk_window_iconify(w);
      break;
    case WindowOp::close:
      // The answer goes out before the close: once the window's destruction has set `closing`,
      // deliver_answer would only drop it. The return skips the common answer below.
      answer(slot, true, "null");
      gtk_window_close(w);
      return;
    case WindowOp::start_drag:
      // The window system needs a real press to start a move, so a request with no button held is
      // refused.
      if (!s->pressed) {
        answer(slot, false, json_text("The mouse button is not held."));
        return;
      }
      // The window manager takes over the pointer for the move, so the release may not reach
      // on_release. Clearing the flag here means that a further drag needs a new press.
      s->pressed = false;
      gtk_window_begin_move_drag(w, static_cast<gint>(s->press_button), s->press_x, s->press_y, s->press_time);
      break;
    case WindowOp::toggle_maximize:
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      break;
  }
  answer(slot, true, "null");
}

// What the open dialog needs for its response: the window whose `dialog` is to be cleared and the
// request to answer. It is freed in on_dialog_response.
struct dialog_wait {
  window_shell *shell;
  reply_ref slot;
};

void on_dialog_response(GtkNativeDialog *dialog, gint response, gpointer data) {
  std::unique_ptr<dialog_wait> wait(static_cast<dialog_wait *>(data));
  // Cancelling is no error: the page gets a successful answer with null. A chosen folder arrives
  // as a JSON string.
  std::string value = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar *path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      value = json_text(path);
      g_free(path);
    }
  }
  answer(wait->slot, true, value);
  // Clearing the pointer lets the next request open a dialog again; the unref then drops the
  // reference that came with its creation.
  if (wait->shell->dialog == GTK_FILE_CHOOSER_NATIVE(dialog)) wait->shell->dialog = nullptr;
  g_object_unref(dialog);
}

void open_folder_dialog(window_shell *s, const std::string &title, const reply_ref &slot) {
  // Only one dialog can be open, since `dialog` holds one pointer and each dialog answers its own
  // request.
  if (s->dialog) {
    answer(slot, false, json_text("A folder dialog is already open."));
    return;
  }
  const std::string shown = utf8_clean(title);
  s->dialog = gtk_file_chooser_native_new(shown.c_str(), GTK_WINDOW(s->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                          "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(s->dialog), TRUE);
  // Extracted game files sit among the player's own folders, not among
  // recently used files, where the dialog would otherwise open.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(s->dialog), g_get_home_dir());
  // Nothing is answered here. The slot waits in this object until the player chooses or cancels,
  // while the UI loop keeps running.
  auto *wait = new dialog_wait{s, slot};
  g_signal_connect(s->dialog, "response", G_CALLBACK(on_dialog_response), wait);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(s->dialog));
}

gboolean on_message(WebKitUserContentManager *, JSCValue *value, WebKitScriptMessageReply *reply, gpointer data) {
  auto *s = static_cast<window_shell *>(data);
  // Made before the checks, so that a refusal too can be sent as the reply to this message.
  auto slot = std::make_shared<reply_slot>(s, reply, jsc_value_get_context(value));
  // Only the launcher's own page may call the launcher.
  const char *uri = webkit_web_view_get_uri(s->view);
  if (!uri || !is_app_address(uri)) {
    refuse(slot, std::string("The page at ") + (uri ? uri : "(none)") + " may not call the launcher.");
    // TRUE tells WebKit that the message is handled, here and below, even where the answer only
    // comes later.
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    refuse(slot, "The request is not a JSON text.");
    return TRUE;
  }
  gchar *text = jsc_value_to_string(value);
  ShellRequest req = parse_shell_request(text ? text : "");
  g_free(text);
  switch (req.kind) {
    case ShellRequest::refused:
      refuse(slot, req.refusal);
      break;
    case ShellRequest::call: {
      PageCall call;
      call.name = req.cmd;
      call.args = std::move(req.args);
      // The copy of the slot in this function keeps the reply alive for as long as the command
      // holds it, on whichever thread it answers.
      call.answer = [slot](bool ok, const std::string &json) { answer(slot, ok, json); };
      TaskRunner tasks = [s](std::function<void()> task) {
        // The pool takes a plain pointer, so the task moves to the heap; run_task deletes it.
        g_thread_pool_push(s->pool, new std::function<void()>(std::move(task)), nullptr);
      };
      // A false result means that no command has this name. The call was moved away, but `slot` is
      // still held here and can carry the refusal.
      if (!dispatch_command(s->app, std::move(call), tasks)) refuse(slot, "unknown command " + req.cmd);
      break;
    }
    case ShellRequest::window:
      window_request(s, req.op, slot);
      break;
    case ShellRequest::dialog:
      open_folder_dialog(s, req.title, slot);
      break;
  }
  return TRUE;
}

// Navigation stays inside the assets; no page opens a window.
gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction *nav =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (uri && is_app_address(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      fprintf(stderr, "[vellgate] refused to open %s\n", uri ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as those on responses, are left to WebKit's default.
  return FALSE;
}

// A null view tells WebKit that no new window is made for the page.
GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *, gpointer) { return nullptr; }

void on_app_request(WebKitURISchemeRequest *request, gpointer) {
  const char *uri = webkit_uri_scheme_request_get_uri(request);
  const EmbeddedAsset *asset = uri && is_app_address(uri) ? find_asset(webkit_uri_scheme_request_get_path(request))
                                                          : nullptr;
  std::optional<std::string> content;
  if (asset) content = asset_content(*asset);
  // An address outside the launcher, an unknown path and an asset without content all end in the
  // same "not found" error.
  if (!content) {
    GError *e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the launcher", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The bytes are served from this string without another copy. The GBytes owns it and deletes it
  // when its last reference goes, which may be after this function, once WebKit has read the
  // stream.
  auto *held = new std::string(std::move(*content));
  GBytes *bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string *>(p); }, held);
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mime);
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Each asset is sent with the content policy, so the page has it from its first response on.
  soup_message_headers_append(headers, "Content-Security-Policy", CONTENT_SECURITY_POLICY);
  soup_message_headers_append(headers, "Content-Type", asset->mime);
  // The response takes over the headers, so they are not released here, unlike the objects below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_press(GtkWidget *, GdkEventButton *ev, gpointer data) {
  auto *s = static_cast<window_shell *>(data);
  // A double click also sends GDK_2BUTTON_PRESS, which this test leaves out. The coordinates are
  // those of the screen, as a window move needs them.
  if (ev->type == GDK_BUTTON_PRESS && ev->button == GDK_BUTTON_PRIMARY) {
    s->pressed = true;
    s->press_button = ev->button;
    s->press_x = static_cast<gint>(ev->x_root);
    s->press_y = static_cast<gint>(ev->y_root);
    s->press_time = ev->time;
  }
  // FALSE passes the event on, so the page still receives its click; on_release does the same.
  return FALSE;
}

gboolean on_release(GtkWidget *, GdkEventButton *ev, gpointer data) {
  if (ev->button == GDK_BUTTON_PRIMARY) static_cast<window_shell *>(data)->pressed = false;
  return FALSE;
}

// Automation gets the view that already exists instead of a second one.
WebKitWebView *on_automation_view(WebKitAutomationSession *, gpointer data) {
  return static_cast<window_shell *>(data)->view;
}

void on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
  auto *s = static_cast<window_shell *>(data);
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->config->product_name.c_str());
  webkit_application_info_set_version(info, 0, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), s);
}

// The window's icon, drawn here: a V in the accent colour on the sky's
// deepest colour, in six sizes for the window manager to choose from.
GList *window_icons() {
  GList *icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 256}) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t *cr = cairo_create(surface);
    // The drawing is laid out on a 64 x 64 grid and scaled to each size: at 16 the factor is 0.25,
    // and the line of width 8 becomes 2 pixels wide.
    cairo_scale(cr, size / 64.0, size / 64.0);
    const double r = 14;
    // Four quarter circles of radius 14, clockwise from the top right; cairo joins them with the
    // straight edges of the rounded square.
    cairo_new_sub_path(cr);
    cairo_arc(cr, 64 - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, 64 - r, 64 - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, 64 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x2b / 255.0, 0x1d / 255.0, 0x55 / 255.0);
    cairo_fill(cr);
    cairo_move_to(cr, 17, 17);
    cairo_line_to(cr, 32, 48);
    cairo_line_to(cr, 47, 17);
    cairo_set_line_width(cr, 8);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_source_rgb(cr, 1.0, 0x8f / 255.0, 0xb1 / 255.0);
    cairo_stroke(cr);
    cairo_destroy(cr);
    // A size that cannot be converted is left out. The list is empty only if all fail, which the
    // caller reports.
    if (GdkPixbuf *pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size))
      icons = g_list_append(icons, pixbuf);
    cairo_surface_destroy(surface);
  }
  return icons;
}

}  // namespace

int window_shell_run(const AppRef &app, const ShellConfig &config, const WindowOptions &options) {
  // Set before GTK starts, because GTK derives the window's class from the program name.
  g_set_prgname(config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    // GTK fails only when it cannot open the display: name the one it tried.
    const char *wayland = getenv("WAYLAND_DISPLAY"), *x11 = getenv("DISPLAY");
    // A variable that is set but empty counts as not set. Wayland is named first when both are
    // there.
    if (wayland && *wayland)
      fprintf(stderr, "launcher failed to start: cannot open the display %s (WAYLAND_DISPLAY)\n", wayland);
    else if (x11 && *x11)
      fprintf(stderr, "launcher failed to start: cannot open the display %s (DISPLAY)\n", x11);
    else
      fprintf(stderr, "launcher failed to start: no display is set (neither DISPLAY nor WAYLAND_DISPLAY)\n");
    fprintf(stderr, "start the launcher from a desktop session, or set DISPLAY to a display that is running "
                    "(for example DISPLAY=:0)\n");
    return 1;
  }
  window_shell s;
  s.app = app;
  s.config = &config;
  // At most four commands run at once and further ones wait in the queue. The pool exists before
  // the page loads, so the first message already finds it.
  s.pool = g_thread_pool_new(run_task, nullptr, 4, FALSE, nullptr);

  WebKitWebContext *context = webkit_web_context_new();
  // The scheme has to be known to the context before the view loads its first address, which uses
  // it.
  webkit_web_context_register_uri_scheme(context, APP_SCHEME, on_app_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), APP_SCHEME);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &s);
  }

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive unheard. The part
  // after "::" is the handler's name and has to match MESSAGE_HANDLER.
  g_signal_connect(content, "script-message-with-reply-received::vellgate", G_CALLBACK(on_message), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER, nullptr);

  WebKitSettings *settings = webkit_settings_new_with_settings("enable-developer-extras", FALSE,
                                                               "javascript-can-open-windows-automatically", FALSE,
                                                               "enable-back-forward-navigation-gestures", FALSE,
                                                               nullptr);
  // Built with g_object_new because the context, the content manager and the automation flag can
  // only be given at construction.
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to the settings and the content manager, so the local ones
  // can go.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(s.view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(s.view, "button-press-event", G_CALLBACK(on_press), &s);
  g_signal_connect(s.view, "button-release-event", G_CALLBACK(on_release), &s);

  const WindowConfig &wc = config.window;
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow *w = GTK_WINDOW(s.window);
  gtk_window_set_title(w, wc.title.c_str());
  gtk_window_set_role(w, wc.label.c_str());
  gtk_window_set_decorated(w, wc.decorations);
  gtk_window_set_resizable(w, wc.resizable);
  gtk_window_set_default_size(w, wc.width, wc.height);
  // Sets only the smallest size, as the flag GDK_HINT_MIN_SIZE says; the other fields of the
  // geometry are ignored.
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (GList *icons = window_icons()) {
    gtk_window_set_icon_list(w, icons);
    // The window keeps its own references to the icons, so the list and its references are
    // released here.
    g_list_free_full(icons, g_object_unref);
  } else {
    fprintf(stderr, "[vellgate] the window's icon could not be made; the window has none\n");
  }
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  // `closing` is set before the loop is told to quit, so an answer delivered from then on no
  // longer touches the page.
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer data) {
                     static_cast<window_shell *>(data)->closing = true;
                     gtk_main_quit();
                   }),
                   &s);

  // Loaded last, when the scheme, the message handler and the navigation checks are all in place.
  webkit_web_view_load_uri(s.view, (std::string(APP_ORIGIN) + "/" + wc.page).c_str());
  gtk_widget_show_all(s.window);
  gtk_widget_grab_focus(GTK_WIDGET(s.view));
  // Blocks until the window is destroyed. Afterwards the order matters: waiting for the pool comes
  // first, since tasks use `s`, and then the loop runs on until the answers they queued are gone.
  gtk_main();

  // Tasks still running finish; their answers are released with the page.
  g_thread_pool_free(s.pool, FALSE, TRUE);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  g_object_unref(context);
  return 0;
}
