// The proxy every connection of the process goes through, as the player's
// settings say: the system's (the user's Internet settings and proxy
// scripts on Windows; http_proxy, https_proxy and no_proxy elsewhere), none,
// or one named by hand. HTTPS goes through a proxy as a tunnel (CONNECT),
// with every check of the server as without one.
#pragma once

#include "process/playersettings.h"

void ApplyProxy(const PlayerSettings& settings);

// The toolkit's error for a proxy that asks for a login (a 407).
constexpr int kProxyLoginRequiredError = 105;
