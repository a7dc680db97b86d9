/*
 * Builds a function that starts the installed browser on the program's profile and returns its
 * pipe, process and profile path together. Each run finds the browser and the profile folder
 * again, prepares the preferences, then starts the process; the first step that reports a failure
 * ends the run.
 */
#include "BrowserLauncher.h"

#include "BrowserProcess.h"
#include "BrowserProfile.h"
#include "ShellConfig.h"

namespace pexolin {

BrowserLauncher systemBrowser(WindowConfig const& window, BrowserOptions options)
{
    // Copied out so that the launcher, which may run much later, does not refer to `window`.
    bool const fullscreen = window.fullscreen == Toggle::On;
    return [fullscreen, options = std::move(options)]() -> std::expected<StartedBrowser, Failure> {
        auto executable = findBrowser();
        if (!executable)
            return std::unexpected(executable.error());
        auto profile = browserProfileDirectory();
        if (!profile)
            return std::unexpected(profile.error());
        preparePreferences(*profile);

        std::vector<std::string> arguments {
            "--remote-debugging-pipe",
            "--user-data-dir=" + *profile,
            // The page is loaded only once interception and the binding are set
            // up. An empty document, not about:blank: given that, Chromium opens an
            // ordinary browser window with a new tab instead of an app window.
            "--app=data:text/html,",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-default-apps",
            "--disable-extensions",
            "--password-store=basic",
            "--hide-crash-restore-bubble",
            "--noerrdialogs",
            "--overscroll-history-navigation=0",
            "--disable-features=Translate,MediaRouter",
        };
        if (fullscreen)
            arguments.push_back("--start-fullscreen");
        // Copied rather than moved, since the launcher can be called again and needs them each
        // time.
        arguments.insert(arguments.end(), options.extraArguments.begin(), options.extraArguments.end());

        auto process = BrowserProcess::start(*executable, arguments);
        if (!process)
            return std::unexpected(process.error());
        StartedBrowser started;
        // Both pipe ends must be taken before the process is moved into `started`, which leaves
        // `*process` null.
        started.pipe = adoptPipeEnds((*process)->takeToBrowser(), (*process)->takeFromBrowser());
        started.process = std::move(*process);
        started.profile = std::move(*profile);
        return started;
    };
}

}
