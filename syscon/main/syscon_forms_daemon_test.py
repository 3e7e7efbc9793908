#!/usr/bin/python3
"""trov_syscon's settings forms against the real daemon in the root
sandbox: the scan cache, the network (sysconfig files, host name and the
interface restart), updates and proxy, and the administrator password;
end states read back from the daemon, the files and the network.

Usage: syscon_forms_daemon_test.py --build-dir DIR [TEST...]"""

import hashlib
import hmac
import os
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "daemon"))
import syscon_menu_daemon_test as menu  # noqa: E402
import syscon_summary_daemon_test as base  # noqa: E402
import running_daemon  # noqa: E402
import sandboxed  # noqa: E402
import scache_daemon_test as scache  # noqa: E402

IFDOWN = "/sbin/ifdown"
IFUP = "/sbin/ifup"
TOOLS = base.TOOLS + (IFDOWN, IFUP)
NETWORK = "/etc/sysconfig/network"
ETH0 = "/etc/sysconfig/network-scripts/ifcfg-eth0"
HOME = "/run/console-home"
OLD_KEY = running_daemon.SCACHE_SETTINGS["hmac_key"]
APPLIANCE_ENV = {"TERM": "screen", "HOME": HOME}


def erase(count):
    return ["BSpace"] * count


def signed_search(key, n):
    body = bytes([0, 0]) + hashlib.sha1(str(n).encode()).digest()
    return body + hmac.new(key.encode("utf-16-le"), body, hashlib.sha1).digest()


def read(path):
    with open(path) as f:
        return f.read()


class FormTest(menu.MenuTest):
    def stored(self, path):
        """The daemon's value at path."""
        with self.daemon.client() as client:
            client.connection_check(component=scache.SYSCON_ID, name="syscon",
                                    timeout=running_daemon.WAIT)
            _, answer = scache.values_get(client, path)
        return answer["result"][path]


class CacheForm(FormTest):
    def test_a_new_port_and_key_reach_trov_scache(self):
        self.start_daemon()
        pid = scache.scache_pid()
        base.wait_for(lambda: base.PORT in scache.udp_ports(pid), "trov_scache on its port")
        new_port = base.PORT + 7
        pane = self.pane()
        self.open_menu(pane)
        self.pane_of(pane, "--dport %d " % base.PORT)
        pane.keys("Enter")
        pane.shows("Show password")
        pane.keys("Tab", *erase(6), str(new_port), "Tab", *erase(len(OLD_KEY)), "new key",
                  "Tab", "Tab", "Enter")
        pane.shows(menu.MENU)
        base.wait_for(lambda: self.stored("plugins.scache")["port"] == new_port, "the new port")
        self.assertEqual(self.stored("plugins.scache")["hmac_key"], "new key")
        base.wait_for(lambda: scache.udp_ports(pid) == {new_port}, "trov_scache on the new port")
        self.pane_of(pane, "--dport %d " % new_port)

        pane.keys("Escape")
        pane.shows(menu.SUMMARY)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            udp.sendto(signed_search("new key", 1), ("127.0.0.1", new_port))
            pane.value("Total cache searches:", "1")
            udp.sendto(signed_search(OLD_KEY, 2), ("127.0.0.1", new_port))
            pane.value("Invalid requests received:", "1")

    def test_show_password_unmasks_the_key_of_a_free_form(self):
        self.start_daemon()
        pane = self.pane()
        self.open_menu(pane)
        pane.keys("Enter")
        pane.shows("Show password")
        dialog = pane.style_of("Listening port:")
        self.assertNotEqual(pane.style_of("********"), dialog)
        pane.keys("Tab", "Tab", "Tab", "Space")
        pane.shows("[x] Show password")
        pane.shows(OLD_KEY)
        pane.keys("Escape")
        self.gone(pane, "Show password")

    def test_an_empty_key_is_refused_and_the_form_runs_again(self):
        self.start_daemon()
        pane = self.pane()
        self.open_menu(pane)
        pane.keys("Enter")
        pane.shows("Show password")
        pane.keys("Tab", "Tab", *erase(len(OLD_KEY)), "Tab", "Tab", "Enter")
        pane.shows("Please enter a non-empty password")
        pane.keys("Enter")
        pane.shows("Show password")
        pane.keys("Escape")
        self.gone(pane, "Show password")
        self.assertEqual(self.stored("plugins.scache")["hmac_key"], OLD_KEY)

    def test_a_pasted_key_of_600_characters_arrives_at_once_and_whole(self):
        self.start_daemon()
        pane = self.pane()
        self.open_menu(pane)
        pane.keys("Enter")
        pane.shows("Show password")
        pane.keys("Tab", "Tab", "Tab", "Space", "Up", *erase(len(OLD_KEY)))
        pane.shows("[x] Show password")
        key = "k" * 590 + "0123456789"
        pane.keys(key)
        # Its tail shows once all 600 are in. A key per 30 ms poll would need
        # 18 s; read at once they take well under a second. The bound sits
        # far from both.
        pane.shows("<123456789_", seconds=9)
        pane.keys("Tab", "Tab", "Enter")
        pane.shows(menu.MENU)
        base.wait_for(lambda: self.stored("plugins.scache")["hmac_key"] == key, "the pasted key")


class EnforcedCacheKey(FormTest):
    settings = menu.flags(["plugins.scache.hmac_key"])

    def test_disables_the_key_and_show_password_and_leaves_size_and_port(self):
        self.start_daemon()
        pane = self.pane()
        self.open_menu(pane)
        pane.keys("Enter")
        pane.shows("Show password")
        dialog = pane.style_of("Listening port:")
        self.assertEqual(pane.style_of("********"), dialog, "the key is drawn disabled")
        self.assertNotEqual(pane.style_of("3310_"), dialog, "the port stays editable")
        # The keys that check "Show password" in a free form (see CacheForm)
        # skip the disabled key and its box here.
        pane.keys("Tab", "Tab", "Tab", "Space")
        self.never_shows(pane, "[x] Show password")
        self.assertNotIn(OLD_KEY, pane.screen())
        pane.keys("Escape")
        self.gone(pane, "Show password")


class PasswordFormTest(FormTest):
    def change(self, pane, *fields):
        """Fills the form of the highlighted row and chooses OK."""
        pane.keys("Enter")
        screen = pane.shows("Confirm new password:")
        keys = []
        for field in fields:
            keys += ([field] if field else []) + ["Tab"]
        pane.keys(*keys, "Enter")
        return screen

    def to_password_row(self, pane):
        self.go_to(pane, menu.NOT_LOGIN_ROWS, "Change administrator password")


class PasswordForm(PasswordFormTest):
    def test_set_then_wrong_old_and_mismatch_change_nothing(self):
        self.start_daemon()
        pane = self.pane()
        self.open_menu(pane)
        self.to_password_row(pane)
        screen = self.change(pane, "first pw", "first pw")
        self.assertNotIn("Old password:", screen)
        base.wait_for(lambda: self.stored("plugins.syscon")["admin_password"].startswith("$6$"),
                      "the stored hash")
        stored = self.stored("plugins.syscon")["admin_password"]
        self.assertNotIn("first pw", stored)

        pane.keys("Escape")
        self.open_menu(pane, "first pw")
        self.to_password_row(pane)
        screen = self.change(pane, "wrong", "second", "second")
        self.assertIn("Old password:", screen)
        pane.shows("Invalid old password entered")
        pane.keys("Enter")
        self.change(pane, "first pw", "second", "other")
        pane.shows("Passwords do not match")
        pane.keys("Enter")
        pane.shows(menu.MENU)
        self.assertEqual(self.stored("plugins.syscon")["admin_password"], stored)

        # Cleared again: no password asked.
        self.change(pane, "first pw", "", "")
        base.wait_for(lambda: self.stored("plugins.syscon")["admin_password"] == "",
                      "the cleared password")
        pane.keys("Escape")
        self.open_menu(pane)


class LongPasswords(PasswordFormTest):
    settings = {"plugins.syscon.admin_password": menu.crypt_hash("s3cret pass")}

    def test_the_form_states_the_limit_refuses_600_and_takes_511(self):
        stored = self.settings["plugins.syscon.admin_password"]
        self.start_daemon()
        pane = self.pane()
        self.open_menu(pane, "s3cret pass")
        self.to_password_row(pane)
        screen = self.change(pane, "s3cret pass", "p" * 600, "p" * 600)
        self.assertIn("Passwords can be up to 511 bytes long", screen)
        pane.shows("The password is longer than 511 bytes")
        pane.keys("Enter")
        pane.shows(menu.MENU)
        self.assertEqual(self.stored("plugins.syscon")["admin_password"], stored)

        longest = "q" * 511
        self.change(pane, "s3cret pass", longest, longest)
        base.wait_for(lambda: self.stored("plugins.syscon")["admin_password"] != stored,
                      "the new hash")
        pane.keys("Escape")
        self.open_menu(pane, longest)


class ApplianceForms(FormTest):
    product = "TROVA"
    network = "# network settings\nNETWORKING=yes\nHOSTNAME=old-host\n"
    eth0 = ("# eth0 of the appliance\nDEVICE=eth0\nONBOOT=yes\nBOOTPROTO=dhcp\n"
            "HWADDR=00:11:22:33:44:55\nNETWORK=192.0.2.0\nDHCP_HOSTNAME=old-host\n")

    def setUp(self):
        super().setUp()
        base.ensure_trov_account()
        base.write(NETWORK, self.network)
        base.write(ETH0, self.eth0)
        os.makedirs(HOME, exist_ok=True)
        if os.path.exists(HOME + "/.vm_set"):
            os.unlink(HOME + "/.vm_set")
        base.clear_tool_log()
        self.before_start()
        self.start_daemon()
        self.console = self.pane(env=APPLIANCE_ENV)
        self.open_menu(self.console)

    def before_start(self):
        pass


class NetworkForm(ApplianceForms):
    def test_static_then_dhcp_rewrite_the_files_and_restart_eth0(self):
        pane = self.console
        self.pane_of(pane, "- using DHCP")
        self.pane_of(pane, "Hostname: old-host")
        pane.keys("Enter")
        pane.shows("Network configuration")
        pane.keys(*erase(8), "new-host", "Tab", "Space", "Tab", "192.0.2.44", "Tab",
                  "255.255.255.0", "Tab", "192.0.2.1", "Tab", "192.0.2.53", "Tab", "Tab", "Tab",
                  "Enter")
        base.wait_for(lambda: base.tool_runs(IFUP), "the interface restart")
        self.assertEqual(read(ETH0),
                         '# eth0 of the appliance\nDEVICE=eth0\nONBOOT=yes\nBOOTPROTO="none"\n'
                         'DHCP_HOSTNAME="new-host"\nIPV6INIT="no"\nIPV4_FAILURE_FATAL="yes"\n'
                         'IPADDR="192.0.2.44"\nGATEWAY="192.0.2.1"\nDNS1="192.0.2.53"\n'
                         'NETMASK="255.255.255.0"\nPEERDNS="yes"\n')
        self.assertEqual(read(NETWORK),
                         '# network settings\nNETWORKING=yes\nHOSTNAME="new-host"\n'
                         'NETWORKING_IPV6="no"\nGATEWAY="192.0.2.1"\nGATEWAYDEV="eth0"\n')
        self.assertEqual(socket.gethostname(), "new-host")
        runs = [r for r in base.tool_runs(IFDOWN) + base.tool_runs(IFUP)]
        self.assertEqual(runs, [[IFDOWN, "eth0"], [IFUP, "eth0"]])
        self.assertEqual(read(HOME + "/.vm_set"), "NETWORK\n")
        self.pane_of(pane, "IP Address: 192.0.2.44")

        base.clear_tool_log()
        pane.keys("Enter")
        pane.shows("Network configuration")
        pane.keys("Tab", "Space", "Tab", "Tab", "Enter")
        base.wait_for(lambda: base.tool_runs(IFUP), "the second restart")
        self.assertEqual(read(ETH0),
                         '# eth0 of the appliance\nDEVICE=eth0\nONBOOT=yes\nBOOTPROTO="dhcp"\n'
                         'DHCP_HOSTNAME="new-host"\nIPV6INIT="no"\nIPV4_FAILURE_FATAL="yes"\n'
                         'PEERDNS="yes"\n')
        self.assertNotIn("GATEWAY=", read(NETWORK))
        self.assertEqual(read(HOME + "/.vm_set"), "NETWORK\n")
        self.pane_of(pane, "- using DHCP")

    def test_each_invalid_entry_shows_its_box_keeps_the_values_and_writes_nothing(self):
        pane = self.console
        pane.keys("Enter")
        pane.shows("Network configuration")
        cases = [
            (["bad_host", "Tab", "Tab", "Tab", "Enter"], "Invalid hostname entered"),
            (["Tab", "Space", "Tab", "192.0.2.44", "Tab", "255.255.255.0", "Tab", "Tab", "Tab",
              "Tab", "Tab", "Enter"], "Ivalid gateway IP address entered"),
            (["Tab", "Tab", "Tab", "Tab", "192.0.2.1", "Tab", "1.2.3", "Tab", "Tab", "Tab",
              "Enter"], "Invalid DNS server address entered"),
            (["Tab", "Tab", "Tab", "Tab", "Tab", *erase(5), "Tab", "Tab", "Space", "Tab",
              "2001:db8::5/64", "Tab", "Tab", "Enter"], "Invalid gateway IPv6 address entered"),
        ]
        for keys, text in cases:
            pane.keys(*keys)
            pane.shows(text)
            pane.keys("Enter")
            screen = pane.shows("Network configuration")
            self.assertIn("192.0.2.44" if "IP" in text or "DNS" in text else "old-host", screen)
            if keys[0] == "bad_host":
                pane.keys(*erase(8))
        pane.keys("Escape")
        self.gone(pane, "Network configuration")
        self.assertEqual(read(ETH0), self.eth0)
        self.assertEqual(read(NETWORK), self.network)
        self.assertEqual(base.tool_runs(IFDOWN) + base.tool_runs(IFUP), [])


class UpperCaseDhcp(ApplianceForms):
    eth0 = "DEVICE=eth0\nBOOTPROTO=DHCP\nIPADDR=192.0.2.9\nNETMASK=255.255.255.0\n"

    def test_counts_as_static(self):
        pane = self.console
        self.pane_of(pane, "IP Address: 192.0.2.9")
        self.assertNotIn("using DHCP", menu.status_pane(pane.screen(), 80))
        pane.keys("Enter")
        pane.shows("[ ] Use DHCP")
        pane.keys("Escape")


class UpdatesForm(ApplianceForms):
    settings = {"daemon.settings.proxy.use": 2, "plugins.syscon.system_upd_enabled": 1,
                "daemon.settings.proxy.server.address": "proxy.example"}

    def test_system_updates_only_and_a_use_of_2_saved_as_0(self):
        pane = self.console
        self.go_to(pane, menu.APPLIANCE_ROWS, "Configure updates")
        pane.keys("Enter")
        screen = pane.shows("Change update settings")
        self.assertIn("[x] Enable operating system updates", screen)
        self.assertNotIn("Enable Zorv Trove Cache updates", screen)
        self.assertIn("[ ] Use proxy server for updates", screen)
        self.assertIn("proxy.example", screen)
        pane.keys("Tab", "Tab", "Enter")
        base.wait_for(lambda: self.stored("daemon.settings.proxy")["use"] == 0, "use saved as 0")
        proxy = self.stored("daemon.settings.proxy")
        self.assertEqual(proxy["server"]["address"], "proxy.example")
        self.assertEqual(self.stored("plugins.syscon")["system_upd_enabled"], 1)


class CachePaneOnTheLoginConsole(ApplianceForms):
    def test_has_no_iptables_hint(self):
        pane = self.console
        self.go_to(pane, menu.APPLIANCE_ROWS, "Configure cache")
        shown = self.pane_of(pane, "Listening port: %d" % base.PORT)
        self.assertNotIn("iptables", shown)


UPDATE_SETTINGS = {"plugins.syscon.updates_enabled": 0, "plugins.syscon.system_upd_enabled": 1,
                   "daemon.settings.proxy.use": 1,
                   "daemon.settings.proxy.server.address": "proxy.example"}


class EveryFeatureForms(ApplianceForms):
    """The test-only product row: it offers product updates but no
    operating-system updates."""
    product = "TROVX"

    def setUp(self):
        if not menu.has_test_products():
            self.skipTest("the build has no test-only product rows")
        super().setUp()

    def before_start(self):
        self.add_eth1()

    def open_updates_form(self):
        pane = self.console
        self.go_to(pane, menu.EVERY_FEATURE_ROWS, "Configure updates")
        pane.keys("Enter")
        return pane.shows("Change update settings")


class ProductUpdatesForm(EveryFeatureForms):
    settings = UPDATE_SETTINGS

    def test_the_product_box_alone_switches_the_proxy_section(self):
        pane = self.console
        screen = self.open_updates_form()
        self.assertIn("[ ] Enable Zorv Trove Cache updates", screen)
        self.assertNotIn("Enable operating system updates", screen)
        self.assertIn("[x] Use proxy server for updates", screen)
        dialog = pane.style_of("Address:")
        self.assertEqual(pane.style_of("proxy.example"), dialog, "updates off: proxy disabled")
        pane.keys("Space")
        pane.shows("[x] Enable Zorv Trove Cache updates")
        base.wait_for(lambda: pane.style_of("proxy.example") != dialog, "the proxy enabled")
        # Proxy box, address, port, user name, password, "Show password", OK.
        pane.keys(*["Tab"] * 7, "Enter")
        self.gone(pane, "Change update settings")
        base.wait_for(lambda: self.stored("plugins.syscon")["updates_enabled"] == 1,
                      "updates_enabled saved")
        self.assertEqual(self.stored("plugins.syscon")["system_upd_enabled"], 1)
        proxy = self.stored("daemon.settings.proxy")
        self.assertEqual(proxy["use"], 1)
        self.assertEqual(proxy["server"]["address"], "proxy.example")


class EnforcedProxyAddress(EveryFeatureForms):
    settings = dict(UPDATE_SETTINGS, **menu.flags(["daemon.settings.proxy.server.address"]))

    def test_keeps_the_proxy_fields_disabled_and_the_row_free(self):
        pane = self.console
        self.open_updates_form()
        dialog = pane.style_of("Address:")
        pane.keys("Space")
        pane.shows("[x] Enable Zorv Trove Cache updates")
        self.assertEqual(pane.style_of("proxy.example"), dialog)
        pane.keys("Escape")
        self.gone(pane, "Change update settings")


def set_build_dir(path):
    base.set_build_dir(path)
    scache.BUILD_DIR = path


if __name__ == "__main__":
    sandboxed.main(__file__, set_build_dir, tools=TOOLS)
