// c
/* a
user_pref("network.proxy.http", "x");
*/ user_pref("network.proxy.type", 1);
user_pref("network.proxy.autoconfig_url", "http://127.0.0.1/p.pac"); // t
user_pref("network.proxy.http_port", 3128); /* a */ /* b */
user_pref("network.proxy.ftp", "f(1)"
