/*
 * Assembles the shell's fixed configuration, either directly or on a temporary thread that the
 * caller waits for. In the second case the job sits on the caller's stack and needs no lock: the
 * thread alone touches it between creation and join.
 */
#include "ShellConfig.h"

#include "Version.h"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace pexolin {

ShellContext buildShellContext(std::span<EmbeddedAsset const> assets)
{
    ShellContext context {
        .identity = {
            .productName = "Pexolin Admin",
            .version = productVersion,
            .identifier = "com.pexolin-app.app",
            .packageName = "pexolin-app",
            .packageAuthor = "you",
            .packageDescription = "A desktop app",
        },
        .windows = {},
        .capability = {
            .identifier = "custom-permision",
            .description = "",
            .windows = { "*" },
            .localOnly = true,
            .permissions = {
                "core:window:allow-create",
                "core:window:allow-close",
                "core:webview:allow-create-webview",
                "core:webview:allow-webview-close",
                "core:webview:allow-create-webview-window",
                "core:window:allow-minimize",
            },
        },
        .assets = AssetTable(assets),
    };
    // Toggles not named here keep the defaults of WindowConfig, so this window is closable and
    // minimizable, for example.
    context.windows.push_back(WindowConfig {
        .label = "main",
        .url = "/index.html",
        .title = "Pexolin Admin",
        .width = 800,
        .height = 600,
        .fullscreen = Toggle::On,
        .resizable = Toggle::Off,
    });
    return context;
}

std::expected<std::unique_ptr<ShellContext>, Failure> buildShellContextOnOwnThread(std::span<EmbeddedAsset const> assets)
{
    struct Job {
        std::span<EmbeddedAsset const> assets;
        std::unique_ptr<ShellContext> context;
        Failure error;
    } job { assets, nullptr, {} };

    auto body = [](void* argument) -> void* {
        auto& job = *static_cast<Job*>(argument);
        // No exception may leave a thread's start function, as nothing above it could catch it, so
        // each one is turned into an error text for the caller.
        try {
            job.context = std::make_unique<ShellContext>(buildShellContext(job.assets));
        } catch (std::exception const& e) {
            job.error = Failure(e.what());
        } catch (...) {
            job.error = Failure("unknown exception");
        }
        return nullptr;
    };

    pthread_attr_t attributes;
    // The pthread functions return their error number instead of setting errno, so rc is what
    // strerror gets.
    if (int rc = pthread_attr_init(&attributes); rc != 0)
        return std::unexpected(Failure(std::strerror(rc)));
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, body, &job);
    // The attributes matter only while the thread is created; destroying them before testing rc
    // covers success and failure alike.
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        return std::unexpected(Failure(std::strerror(rc)));
    // The join must precede any read of the job and any return, because the thread writes into
    // this stack frame.
    pthread_join(thread, nullptr);
    if (!job.context)
        return std::unexpected(job.error);
    return std::move(job.context);
}

}
