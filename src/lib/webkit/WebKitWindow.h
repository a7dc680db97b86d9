#pragma once

#include "Failure.h"
#include "RestartBackOff.h"
#include "ShellConfig.h"
#include "Window.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace pexolin {

// The window "main" with its web view on GTK 3 + WebKitGTK, in process: serves the asset
// table through the pexolin:// scheme, gives the top-level embedded page (and
// nothing else) the bridge to the shell's commands, and checks each call
// against the ACL. The top frame never leaves the embedded page (dropped links
// and files, redirects, loads started from outside the page are refused) and
// no second window is ever opened; the frames inside the page navigate freely.
//
// @par Thread Safety
// Everything runs on the thread that called create(), which must be the one GTK
// was initialised on; other threads reach it only by posting to its main loop.
class WebKitWindow final : public Window {
public:
    // Initialises GTK (once per process) and opens the first window of the
    // context, full screen, loading its page. Fails with a description when there
    // is no display or no web view can be created.
    static std::expected<std::unique_ptr<WebKitWindow>, Failure> create(ShellContext const& context, ShellLog log = {});

    ~WebKitWindow() override;

    GtkWidget* window() const { return m_window; }
    WebKitWebView* webView() const { return m_webView; }
    bool closed() const { return m_closed; }

private:
    WebKitWindow(ShellContext const&, WindowConfig const&, ShellLog);

    int runImpl() override;
    void dispatchImpl(std::function<void()> task) override;
    void closeImpl() override;
    void minimizeImpl() override;
    void bringToFrontImpl() override;

    std::expected<void, Failure> open();
    std::expected<WebKitUserContentManager*, Failure> createContentManager();
    void createWindow();
    void loadPage();
    void reloadAfterTermination();

    // Found from the web view that asked, so a request that arrives after its
    // shell is gone finds none.
    static WebKitWindow* ownerOf(WebKitWebView*);
    static WebKitWebContext* webContext();

    void serveAsset(WebKitURISchemeRequest*);
    bool receiveCall(JSCValue* value, WebKitScriptMessageReply* reply);
    bool decidePolicy(WebKitPolicyDecision*, int type);
    void windowDestroyed();

    GtkWidget* m_window { nullptr };
    WebKitWebView* m_webView { nullptr };
    bool m_closed { false };
    bool m_running { false };
    // When to load the page again after its web process died, and the
    // reload waiting for its turn.
    RestartBackOff m_reloadBackOff;
    unsigned m_reloadSource { 0 };
};

}
