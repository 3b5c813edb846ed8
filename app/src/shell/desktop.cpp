#include "shell/desktop.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/version.hpp"
#include "core/assets.hpp"
#include "core/bridge.hpp"
#include "core/desktop_module.hpp"
#include "core/ipc.hpp"
#include "core/runs.hpp"
#include "run/run.hpp"
#include "shell/embedded_page.hpp"

namespace qm::shell {

namespace {

constexpr char kScheme[] = "quillmark";
constexpr char kSchemePrefix[] = "quillmark:";
constexpr char kPageUri[] = "quillmark://localhost/";
constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;

// The window as configured: one window, labelled "main".
constexpr char kWindowLabel[] = "main";
constexpr char kWindowTitle[] = "Quillmark";
constexpr int kInitialWidth = 980;
constexpr int kInitialHeight = 780;
constexpr int kMinimumWidth = 720;
constexpr int kMinimumHeight = 560;

// Injected at document start into the app's own pages only: the page's bridge, ui/bridge.js.
const char* const kBridgeScript = bridge_script();

// Built on its own large-stack thread before the window exists: the configuration and the table of
// embedded files, each file checked to inflate.
struct AppContext {
    std::span<const app::EmbeddedAsset> assets;
    std::string policy;
};

std::expected<AppContext, std::string> build_context() {
    AppContext context;
    context.assets = embedded_assets();
    if (app::find_asset(context.assets, "/index.html") == nullptr) {
        return std::unexpected(std::string("the page is not embedded"));
    }
    for (const auto& asset : context.assets) {
        const auto bytes = app::inflate_asset(asset);
        if (!bytes) return std::unexpected(bytes.error());
    }
    context.policy = app::content_security_policy(script_hash_source());
    return context;
}

void write_error_line(const std::string& text) { (void)write_all(STDERR_FILENO, text + "\n"); }

class GioOpener final : public app::FolderOpener {
public:
    std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
        if (uri != nullptr) {
            g_app_info_launch_default_for_uri(uri, nullptr, &error);
            g_free(uri);
        }
        if (error == nullptr) return {};
        std::string text = error->message;
        g_error_free(error);
        return std::unexpected(std::move(text));
    }
};

struct Shell {
    AppContext context;
    app::StackedThreadPool pool;
    GioOpener opener;
    app::IpcEnvironment env;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool drag_inside = false;
    bool drop_pending = false;
    // The page's web process ended and the page is being loaded afresh: once it stands, it is told
    // so.
    bool reload_notice_pending = false;
    // When the page's web process ended within the last minute (monotonic clock), the reload
    // waiting to run, and whether the page was given up for the window's sentence.
    std::deque<gint64> page_ends;
    guint reload_source = 0;
    bool page_given_up = false;
};

// ---- answers to the page -------------------------------------------------------------------

// One message's way back: the reply and the script context it came from. Owned by the one answer,
// which is always delivered on the main thread.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

struct Delivery {
    PendingReply* pending;
    app::Answer answer;
};

gboolean deliver_on_main(gpointer data) {
    std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
    PendingReply* pending = delivery->pending;
    if (delivery->answer.ok) {
        JSCValue* value = jsc_value_new_from_json(pending->context, delivery->answer.body.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(pending->reply,
                                                         delivery->answer.body.c_str());
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
    return G_SOURCE_REMOVE;
}

app::Responder make_responder(PendingReply* pending) {
    return [pending](app::Answer answer) {
        g_main_context_invoke(nullptr, deliver_on_main, new Delivery{pending, std::move(answer)});
    };
}

// ---- the open dialog -----------------------------------------------------------------------

struct DialogRequest {
    app::Responder respond;
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
    app::Answer answer = app::Answer::result("null");
    if (response == GTK_RESPONSE_ACCEPT) {
        gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (chosen != nullptr) {
            const std::string path = chosen;
            g_free(chosen);
            answer = g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr)
                         ? app::Answer::result(nlohmann::json(path).dump())
                         : app::Answer::error(app::unusable_name_text(path));
        }
    }
    request->respond(std::move(answer));
    g_object_unref(dialog);
}

void open_dialog(Shell& shell, const nlohmann::json& args, const app::Responder& respond) {
    const auto options = app::decode_dialog_options(args);
    if (!options) {
        respond(app::Answer::error(options.error()));
        return;
    }
#ifdef QM_AUTOMATION
    // Test builds: a WebDriver session cannot reach the native picker, so the test names the
    // answer.
    if (const char* picked = g_getenv("QM_TEST_DIALOG_PATH")) {
        respond(app::Answer::result(nlohmann::json(std::string(picked)).dump()));
        return;
    }
#endif
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options->title.c_str(), GTK_WINDOW(shell.window),
        options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        "_Open", "_Cancel");
    if (!options->directory) {
        for (const auto& filter : options->filters) {
            GtkFileFilter* file_filter = gtk_file_filter_new();
            gtk_file_filter_set_name(file_filter, filter.name.c_str());
            for (const auto& extension : filter.extensions) {
                gtk_file_filter_add_pattern(file_filter, app::any_case_pattern(extension).c_str());
            }
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), file_filter);
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response),
                     new DialogRequest{respond});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- messages from the page ----------------------------------------------------------------

bool from_own_page(const Shell& shell) {
    const gchar* uri = webkit_web_view_get_uri(shell.view);
    return uri != nullptr && g_str_has_prefix(uri, kSchemePrefix);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (!from_own_page(shell)) {
        webkit_script_message_reply_return_error_message(
            reply, "Sorry \xE2\x80\x94 only Quillmark's own page may ask for that.");
        return TRUE;
    }
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    const app::Responder respond = make_responder(pending);
    gchar* json = jsc_value_to_json(value, 0);
    const auto message = app::parse_message(json != nullptr ? json : "");
    g_free(json);
    if (!message) {
        respond(app::Answer::error(message.error()));
    } else if (message->command == app::kDialogOpenCommand) {
        open_dialog(shell, message->args, respond);
    } else if (!app::invoke_handler(message->command, message->args, shell.env, respond)) {
        respond(app::Answer::error(app::unknown_command_text(message->command)));
    }
    return TRUE;
}

// ---- alert and confirm as native dialogs ---------------------------------------------------

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_MODAL,
                                            confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                            webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), kWindowTitle);
    const gint response = gtk_dialog_run(GTK_DIALOG(box));
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
    gtk_widget_destroy(box);
    return TRUE;
}

void show_message(Shell& shell, const std::string& text) {
    GtkWidget* box =
        gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), kWindowTitle);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// ---- files dropped on the window -----------------------------------------------------------
// WebKit never gives page script the paths of dropped files, so a drop of files from outside is
// taken here, before the web view sees it, and handed to the page as paths.

void emit_drag_event(Shell& shell, std::string_view type, const std::vector<std::string>& paths) {
    nlohmann::json event = {{"type", type}};
    if (type == "drop") event["paths"] = paths;
    const std::string script =
        "window.__QM__ && window.__QM__._emit(" + event.dump(-1, ' ', true) + ");";
    webkit_web_view_evaluate_javascript(shell.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// Files dragged in from another program.
bool is_file_drag(GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
         target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom()) return true;
    }
    return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                        gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (!is_file_drag(context)) return FALSE;
    emit_drag_event(shell, shell.drag_inside ? "over" : "enter", {});
    shell.drag_inside = true;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (!is_file_drag(context)) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (shell.drag_inside) emit_drag_event(shell, "leave", {});
    shell.drag_inside = false;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (!is_file_drag(context)) return FALSE;
    shell.drop_pending = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (!shell.drop_pending) return;
    shell.drop_pending = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    const std::string list =
        bytes != nullptr && length > 0
            ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))
            : std::string();
    const auto paths = app::paths_from_uri_list(list);
    gtk_drag_finish(context, paths.has_value(), FALSE, time);
    if (!paths) {
        emit_drag_event(shell, "leave", {});
        show_message(shell, paths.error());
        return;
    }
    emit_drag_event(shell, "drop", *paths);
}

// ---- serving the page ----------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const Shell& shell = *static_cast<const Shell*>(data);
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    const app::EmbeddedAsset* asset =
        app::find_asset(shell.context.assets, path != nullptr ? path : "/");
    const auto bytes = asset != nullptr
                           ? app::inflate_asset(*asset)
                           : std::expected<std::string, std::string>(std::unexpected("not found"));
    if (!bytes) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* body = g_bytes_new(bytes->data(), bytes->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    const std::string media_type(asset->media_type);
    webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", media_type.c_str());
    if (media_type == "text/html") {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    shell.context.policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

// Only the app's own pages are shown in the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
        !g_str_has_prefix(uri, kSchemePrefix)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// ---- the page's web process ending ---------------------------------------------------------
// When the web process that runs the page ends (it crashed, or the system ended it), the window
// would keep its last picture and answer nothing. The page is loaded afresh instead, after a short
// wait that doubles with each end of the last minute, and, once it stands, shows one sentence at
// the top of its main area saying what happened; the page's next render replaces it. A page that
// keeps stopping is not reloaded again and again: at the third end within a minute the window
// shows one sentence instead of the page, and stays until it is closed. The window holds no data
// of a run that was under way, so the sentences say only what Quillmark does with originals.

constexpr char kPageStoppedText[] =
    "Sorry \xE2\x80\x94 the page stopped unexpectedly and has been reloaded; anything it was "
    "showing is gone. Quillmark opens your originals read-only and never writes to them.";
constexpr char kPageKeepsStoppingText[] =
    "Sorry \xE2\x80\x94 the page keeps stopping, so Quillmark no longer reloads it; please close "
    "Quillmark and start it again. Quillmark opens your originals read-only and never writes to "
    "them.";
constexpr std::size_t kPageEndsBeforeGivingUp = 3;
constexpr gint64 kPageEndsSpanUs = 60 * G_USEC_PER_SEC;
constexpr guint kFirstReloadDelayMs = 500;

gboolean reload_page(gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    shell.reload_source = 0;
    webkit_web_view_load_uri(shell.view, kPageUri);
    return G_SOURCE_REMOVE;
}

// The sentence takes the page's place in the window. The view leaves the window but is kept, so
// that whatever still holds it (a test session) holds a live view.
void give_up_on_page(Shell& shell) {
    shell.page_given_up = true;
    shell.reload_notice_pending = false;
    GtkWidget* label = gtk_label_new(kPageKeepsStoppingText);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);  // so that it wraps at its own width
    g_object_ref(shell.view);
    gtk_container_remove(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    gtk_container_add(GTK_CONTAINER(shell.window), label);
    gtk_widget_show(label);
#ifdef QM_AUTOMATION
    // Test builds: the window's words, which no WebDriver session can read.
    write_error_line(std::string("quillmark: the window shows: ") +
                     gtk_label_get_text(GTK_LABEL(label)));
#endif
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (shell.page_given_up || shell.reload_source != 0) return;
    const gint64 now = g_get_monotonic_time();
    std::erase_if(shell.page_ends, [now](gint64 end) { return now - end >= kPageEndsSpanUs; });
    shell.page_ends.push_back(now);
    if (shell.page_ends.size() >= kPageEndsBeforeGivingUp) {
        give_up_on_page(shell);
        return;
    }
    shell.reload_notice_pending = true;
    const guint delay = kFirstReloadDelayMs << (shell.page_ends.size() - 1);
    shell.reload_source = g_timeout_add(delay, reload_page, &shell);
}

// The load can count as finished before the page's own script has drawn it; the notice waits for
// the document's load event, which comes after that script, so the first drawing cannot wipe it.
std::string page_notice_script(std::string_view text) {
    return "(() => {\n"
           "  const show = () => {\n"
           "    const place = document.querySelector('#app main') || "
           "document.getElementById('app') || document.body;\n"
           "    if (!place) return;\n"
           "    const card = document.createElement('section');\n"
           "    card.className = 'card';\n"
           "    card.setAttribute('role', 'alert');\n"
           "    const box = card.appendChild(document.createElement('div'));\n"
           "    box.className = 'error-box';\n"
           "    box.appendChild(document.createElement('p')).textContent = " +
           nlohmann::json(std::string(text)).dump(-1, ' ', true) +
           ";\n"
           "    place.prepend(card);\n"
           "  };\n"
           "  if (document.readyState === 'complete') show();\n"
           "  else window.addEventListener('load', show, {once: true});\n"
           "})();";
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    Shell& shell = *static_cast<Shell*>(data);
    if (event != WEBKIT_LOAD_FINISHED || !shell.reload_notice_pending || !from_own_page(shell))
        return;
    shell.reload_notice_pending = false;
    const std::string script = page_notice_script(kPageStoppedText);
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

#ifdef QM_AUTOMATION
// Test builds only: a WebDriver session drives the one window.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kWindowTitle);
    webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionPatch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}
#endif

struct ContextThread {
    std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
};

void* context_thread_main(void* data) {
    static_cast<ContextThread*>(data)->result = build_context();
    return nullptr;
}

// Builds the generated application context on a thread of its own with an 8 MiB stack; false (with
// the error line written) when that fails.
bool start_context(Shell& shell) {
    ContextThread built;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread{};
    const bool started = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                         pthread_create(&thread, &attr, context_thread_main, &built) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        write_error_line("unable to create thread with 8MiB stack");
        return false;
    }
    pthread_join(thread, nullptr);
    if (!built.result) {
        write_error_line("building the generated application context failed: " +
                         built.result.error());
        return false;
    }
    shell.context = std::move(*built.result);
    return true;
}

// The web context that serves the page's own scheme (and, in an automation build, accepts a test
// session when asked to).
WebKitWebContext* make_web_context(Shell& shell, bool automation) {
    WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(web_context, kScheme, on_scheme_request, &shell,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
#ifdef QM_AUTOMATION
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started),
                         &shell);
    }
#else
    (void)automation;
#endif
    return web_context;
}

// The view: the bridge script injected into the page's own frames, the page's messages, dialogs,
// drops and policy decisions routed to the shell.
void make_view(Shell& shell, WebKitWebContext* web_context, bool automation) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillmark",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::quillmark",
                     G_CALLBACK(on_script_message), &shell);
    const gchar* const own_pages[] = {"quillmark://*/*", nullptr};
    WebKitUserScript* bridge =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);

    shell.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                     content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(shell.view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);
    g_signal_connect(shell.view, "drag-motion", G_CALLBACK(on_drag_motion), &shell);
    g_signal_connect(shell.view, "drag-leave", G_CALLBACK(on_drag_leave), &shell);
    g_signal_connect(shell.view, "drag-drop", G_CALLBACK(on_drag_drop), &shell);
    g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &shell);
    g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     &shell);
    g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
}

// The top-level window around the view: its name, title, sizes and position; closing it ends the
// main loop, and the view closing closes it.
void make_window(Shell& shell) {
    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(shell.window, kWindowLabel);
    gtk_window_set_title(GTK_WINDOW(shell.window), kWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(shell.window), kInitialWidth, kInitialHeight);
    GdkGeometry hints{};
    hints.min_width = kMinimumWidth;
    hints.min_height = kMinimumHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(shell.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(shell.window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(shell.window), TRUE);
    g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    // The page (or a test session) closing its view closes the window.
    g_signal_connect_swapped(shell.view, "close", G_CALLBACK(gtk_widget_destroy), shell.window);
}

}  // namespace

int run_desktop_mode(const std::vector<std::string>& args) {
    bool automation = false;
#ifdef QM_AUTOMATION
    automation = std::find(args.begin(), args.end(), "--automation") != args.end();
    // Test builds: an original that another program writes to while a run reads it, the same way
    // every time. After a run has read a source and before it hashes that source again, a line is
    // appended to the file named here, when that file exists.
    if (const char* changing = g_getenv("QM_TEST_WRITE_DURING_RUN")) {
        detail::set_after_source_read([path = std::string(changing)](const std::filesystem::path&) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) return;
            constexpr std::string_view kLine = "written while a run read the originals\n";
            (void)write_all(fd, kLine);
            ::close(fd);
        });
    }
#else
    (void)args;
#endif
    auto shell = std::make_unique<Shell>();
    shell->env.pool = &shell->pool;
    shell->env.opener = &shell->opener;
    if (!start_context(*shell)) return app::kExitDesktopStartFailure;

    g_set_prgname("quillmark");
    if (!gtk_init_check(nullptr, nullptr)) {
        write_error_line(
            std::string(app::kDesktopStartFailure) + "cannot open display: " +
            app::display_description(g_getenv("WAYLAND_DISPLAY"), g_getenv("DISPLAY")));
        return app::kExitDesktopStartFailure;
    }
    g_set_application_name(kWindowTitle);

    // Working folders that previews of ended processes left behind hold unmasked recovered data:
    // they go now, off the main thread.
    (void)shell->pool.submit([data_folder = shell->env.app_data_folder] {
        if (const auto data = data_folder())
            app::remove_stale_working_folders(app::preview_staging_folder(*data));
    });

    WebKitWebContext* web_context = make_web_context(*shell, automation);
    make_view(*shell, web_context, automation);
    make_window(*shell);

    webkit_web_view_load_uri(shell->view, kPageUri);
    gtk_widget_show_all(shell->window);
    gtk_widget_grab_focus(GTK_WIDGET(shell->view));
    gtk_main();

    // Closing the window ends the process; a run still in progress is abandoned, not awaited.
    if (shell->pool.busy()) _exit(0);
    if (shell->reload_source != 0) g_source_remove(shell->reload_source);
    if (shell->page_given_up) g_object_unref(shell->view);
    g_object_unref(web_context);
    return 0;
}

}  // namespace qm::shell

int quillmark_desktop_main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return qm::shell::run_desktop_mode(args);
}
