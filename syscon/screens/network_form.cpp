// "Configure network": eth0's addresses and the host name, shown from the
// two sysconfig files and changed by rewriting them and restarting eth0.
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "syscon/screens/cfg_view.h"
#include "syscon/screens/form_layout.h"
#include "syscon/screens/menu_rows.h"
#include "syscon/state_files.h"
#include "syscon/system_routines.h"
#include "syscon/text_checks.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/reactions.h"
#include "syscon/widgets/text.h"

namespace {

constexpr int kValueWrap = 22;

// Pointers to entries of the two settings lists. A pointer is null when its key is absent, so
// values are reached through is(), value_of() or PaneColumns::Row(), which all accept null.
struct NetFields {
  const sysconfig_entry *netmask, *ipaddr, *gateway, *dns1, *dns2, *bootproto, *ipv6addr,
      *ipv6_defaultgw, *ipv6init, *hostname, *dhcp_hostname;
};

// HOSTNAME comes from the general network list; the other ten keys come from eth0's. The order of
// the initializers must follow the order of the members in NetFields.
NetFields net_fields_get() {
  auto eth = [](const char *key) { return sysconfig_get(eth_settings, key); };
  return {eth("NETMASK"),  eth("IPADDR"),         eth("GATEWAY"), eth("DNS1"),
          eth("DNS2"),     eth("BOOTPROTO"),      eth("IPV6ADDR"), eth("IPV6_DEFAULTGW"),
          eth("IPV6INIT"), sysconfig_get(net_settings, "HOSTNAME"), eth("DHCP_HOSTNAME")};
}

// An absent entry equals no value, so a missing BOOTPROTO counts as not using DHCP and a missing
// IPV6INIT as IPv6 off.
bool is(const sysconfig_entry *entry, const char *value) { return entry && entry->value == value; }

const char *value_of(const sysconfig_entry *entry) { return entry ? entry->value.c_str() : ""; }

// The pane's two columns; wrapped values keep the labels level.
struct PaneColumns {
  // Two panels filled in step and shown side by side. Each call must add the same height to both,
  // or the labels below it no longer stand beside their values.
  Panel *labels;
  Panel *values;
  AttrPair attrs;

  // An absent entry adds nothing to either column, so no label appears without a value. A wrapped
  // value can take several lines, and the label column is padded to match: a value 3 lines high
  // gets its label and a space of 2.
  void Row(const char *label, const sysconfig_entry *entry, bool wrapped) {
    if (!entry) return;
    labels->Add(new Label(label, attrs));
    if (!wrapped) {
      values->Add(new Label(entry->value.c_str(), attrs));
      return;
    }
    auto *text = new Text(entry->value.c_str(), attrs.enabled, kValueWrap, 0);
    values->Add(text);
    if (text->GetSize().height > 1) labels->Add(new Space(0, text->GetSize().height - 1));
  }
  void Blank() {
    labels->Add(new Space(0, 1));
    values->Add(new Space(0, 1));
  }
};

}  // namespace

void network_status(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  // The reload comes before the entries are looked up, so that the pane shows what the files hold
  // now and the pointers refer to the reloaded lists.
  reload_network_settings();
  const NetFields f = net_fields_get();
  const AttrPair attrs = view->StatusAttrs();
  view->ClearStatus();
  view->AddStatus(new Text("Configure network settings for Zorv Trove Cache", attrs.enabled,
                           view->StatusWidth(), 0));
  view->AddStatus(new Space(0, 1));
  view->AddStatus(new Label("Current network settings:", attrs));
  const bool dhcp = is(f.bootproto, "dhcp");
  if (dhcp) view->AddStatus(new Label("  - using DHCP", attrs));
  view->AddStatus(new Space(0, 1));
  PaneColumns columns = {new Panel(&view->windows, AlignLeft, false),
                         new Panel(&view->windows, AlignLeft, false), attrs};
  // Under DHCP only the host name is listed, taken from DHCP_HOSTNAME; the static address keys are
  // left out even if the file still has them.
  if (dhcp) {
    columns.Row("  Hostname:", f.dhcp_hostname, true);
  } else {
    columns.Row("Hostname:", f.hostname, true);
    columns.Row("IP Address:", f.ipaddr, false);
    columns.Row("Netmask:", f.netmask, false);
    columns.Row("Gateway:", f.gateway, false);
    columns.Row("DNS server 1:", f.dns1, false);
    columns.Row("DNS server 2:", f.dns2, false);
  }
  // IPv6 is independent of the DHCP choice, so these rows can follow either set above. A blank
  // line in both columns sets them apart.
  if (is(f.ipv6init, "yes")) {
    columns.Blank();
    columns.Row("IPv6 address:", f.ipv6addr, true);
    columns.Row("IPv6 gateway:", f.ipv6_defaultgw, true);
  }
  view->AddStatus(new Panel(&view->windows, AlignLeft, true,
                            {columns.labels, new Space(1, 1), columns.values}));
  view->ShowStatus();
}

namespace {

// The form's input widgets, which network_action() also places in the dialog. They are read by
// entries_valid() and apply_network() while the dialog still exists, before its Destroy().
struct NetworkForm {
  EditBox *hostname, *ipaddr, *netmask, *gateway, *dns1, *dns2, *ipv6addr, *ipv6gw;
  CheckBox *dhcp, *ipv6;
};

// An empty box passes, since the DNS servers may be left out; edit_lists() then removes the key.
bool optional_ipv4(EditBox *box) {
  return !*box->GetText() || ip_address_is_valid(box->GetText(), false, false);
}

// The first check the entries fail shows its box; true when they pass.
bool entries_valid(Screen *view, NetworkForm &form) {
  struct Check {
    bool passes;
    const char *title, *text;
  };
  // Fields of a switched-off part are not judged: the IPv6 pair counts only with IPv6 enabled, and
  // the static addresses only with DHCP off. Stale text in those boxes therefore cannot block
  // Apply.
  const bool ipv6 = form.ipv6->checked, stat = !form.dhcp->checked;
  // All checks are evaluated while the table is built, but only the first failing one is shown.
  // With a bad host name and a bad gateway, the user sees the host name box first and the gateway
  // box after the next Apply.
  const Check checks[] = {
      {hostname_is_valid(form.hostname->GetText()), "Invalid hostname", "Invalid hostname entered"},
      {!ipv6 || ip_address_is_valid(form.ipv6addr->GetText(), true, true), "Invalid address",
       "Invalid IPv6 address entered"},
      {!ipv6 || ip_address_is_valid(form.ipv6gw->GetText(), true, false), "Invalid gateway",
       "Invalid gateway IPv6 address entered"},
      {!stat || ip_address_is_valid(form.ipaddr->GetText(), false, false), "Invalid address",
       "Invalid IP address entered"},
      {!stat || ip_address_is_valid(form.gateway->GetText(), false, false), "Invalid gateway",
       "Ivalid gateway IP address entered"},
      {!stat || ip_address_is_valid(form.netmask->GetText(), false, false), "Invalid netmask",
       "Invalid network mask entered"},
      {!stat || optional_ipv4(form.dns1), "Invalid DNS server",
       "Invalid DNS server address entered"},
      {!stat || optional_ipv4(form.dns2), "Invalid DNS server",
       "Invalid second DNS server address entered"},
  };
  for (const Check &check : checks) {
    if (check.passes) continue;
    show_error_box(view, check.title, check.text);
    return false;
  }
  return true;
}

// The edits of both lists; false when the writer refused a value.
bool edit_lists(NetworkForm &form) {
  const std::string host = form.hostname->GetText();
  const bool ipv6 = form.ipv6->checked, dhcp = form.dhcp->checked;
  sysconfig_list *net = net_settings, *eth = eth_settings;
  // The results are combined with &=, which does not short-circuit, so the later edits are still
  // made after one is refused. The lists may then be partly changed in memory; apply_network()
  // does not save them, and network_action() reloads them.
  bool ok = sysconfig_set(net, "HOSTNAME", host.c_str());
  ok &= sysconfig_set(eth, "DHCP_HOSTNAME", host.c_str());
  ok &= sysconfig_set(net, "NETWORKING_IPV6", ipv6 ? "yes" : "no");
  ok &= sysconfig_set(eth, "IPV6INIT", ipv6 ? "yes" : "no");
  ok &= sysconfig_set(eth, "IPV4_FAILURE_FATAL", ipv6 ? "no" : "yes");
  if (ipv6) {
    ok &= sysconfig_set(eth, "IPV6ADDR", form.ipv6addr->GetText());
    ok &= sysconfig_set(eth, "IPV6_DEFAULTGW", form.ipv6gw->GetText());
  } else {
    // Keys of a switched-off mode are removed rather than left behind, so the file does not keep
    // addresses that no longer apply.
    sysconfig_remove(eth, "IPV6ADDR");
    sysconfig_remove(eth, "IPV6_DEFAULTGW");
  }
  ok &= sysconfig_set(eth, "BOOTPROTO", dhcp ? "dhcp" : "none");
  if (dhcp) {
    for (const char *key : {"IPADDR", "GATEWAY", "DNS1", "DNS2", "NETMASK"})
      sysconfig_remove(eth, key);
    // The gateway is kept in both lists, so switching to DHCP has to remove it from this one too,
    // just as the static branch writes it to both.
    sysconfig_remove(net, "GATEWAY");
  } else {
    ok &= sysconfig_set(eth, "IPADDR", form.ipaddr->GetText());
    ok &= sysconfig_set(eth, "GATEWAY", form.gateway->GetText());
    ok &= sysconfig_set(net, "GATEWAY", form.gateway->GetText());
    const std::pair<const char *, EditBox *> dns[] = {{"DNS1", form.dns1}, {"DNS2", form.dns2}};
    // An emptied box deletes its key instead of storing an empty value. With only the first server
    // filled in, DNS1 is set and DNS2 removed.
    for (const auto &[key, box] : dns) {
      if (*box->GetText())
        ok &= sysconfig_set(eth, key, box->GetText());
      else
        sysconfig_remove(eth, key);
    }
    ok &= sysconfig_set(eth, "NETMASK", form.netmask->GetText());
  }
  sysconfig_remove(eth, "NETWORK");
  sysconfig_remove(eth, "HWADDR");
  ok &= sysconfig_set(eth, "PEERDNS", "yes");
  ok &= sysconfig_set(net, "GATEWAYDEV", "eth0");
  return ok;
}

// Edits the lists, sets the running host name, then saves and restarts. The host name is attempted
// even when the edits were refused, and its failure does not stop the rest. The NETWORK line is
// added only when both parts succeeded, and each part has an error box of its own.
void apply_network(Screen *view, NetworkForm &form) {
  const bool edited = edit_lists(form);
  const std::string host = form.hostname->GetText();
  const bool host_set = sethostname(host.c_str(), host.size()) == 0;
  if (!host_set) show_error_box(view, "Network configuration failed", "Cannot set hostname");
  // Each step runs only if the ones before it succeeded, so the network is restarted only after
  // both files have been saved.
  const bool applied = edited && sysconfig_save(kNetworkFile, *net_settings) &&
                       sysconfig_save(kEthFile, *eth_settings) && restart_network();
  if (!applied)
    show_error_box(view, "Network configuration failed", "Cannot apply network configuration");
  else if (host_set)
    vm_set_add_line("NETWORK\n");
}

}  // namespace

// Fills the form from the lists as they stand, repeats the dialog until the entries pass or the
// user leaves it, and applies them on Apply. Boxes for absent keys start empty.
void network_action(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  const NetFields f = net_fields_get();
  auto box = [](const sysconfig_entry *entry) {
    return new EditBox(SET_DIALOG_EDITBOX_ATTRS, false, 25, value_of(entry));
  };
  // The two check boxes stay null at first because each takes the panel it controls as an
  // argument, and those panels are built from the edit boxes created here.
  NetworkForm form = {box(f.hostname), box(f.ipaddr),   box(f.netmask), box(f.gateway),
                      box(f.dns1),     box(f.dns2),     box(f.ipv6addr), box(f.ipv6_defaultgw),
                      nullptr,         nullptr};
  WindowList *windows = &view->windows;
  Panel *ipv4 = form_columns(windows, {"IP Address:", "Netmask:", "Gateway:", "DNS server 1:",
                                       "DNS server 2:"},
                             {form.ipaddr, form.netmask, form.gateway, form.dns1, form.dns2});
  Panel *ipv6 =
      form_columns(windows, {"IPv6 address:", "IPv6 gateway:"}, {form.ipv6addr, form.ipv6gw});
  form.dhcp = new CheckBox("Use DHCP", is(f.bootproto, "dhcp"), SET_DIALOG_CBOX_ATTRS,
                           react_enable_when_unchecked, ipv4);
  form.ipv6 = new CheckBox("Enable IPv6", is(f.ipv6init, "yes"), SET_DIALOG_CBOX_ATTRS,
                           react_enable_when_checked, ipv6);
  // The starting state has to agree with the check boxes: the IPv4 fields are open while DHCP is
  // off, the IPv6 fields while IPv6 is on. The reactions given above apply the same rule.
  ipv4->SetEnabled(!form.dhcp->checked);
  ipv6->SetEnabled(form.ipv6->checked);
  Dialog dialog;
  dialog.Init(view, "Network configuration", (1u << BUTTON_CANCEL) | (1u << BUTTON_APPLY),
              BUTTON_APPLY, SET_DIALOG_ATTRS, 0);
  dialog.content->Add(form_columns(windows, {"    Hostname:"}, {form.hostname}));
  // The casts give the list a single element type, which the loop needs to deduce it. A blank line
  // goes before each part.
  for (Widget *part : {static_cast<Widget *>(form.dhcp), static_cast<Widget *>(ipv4),
                       static_cast<Widget *>(form.ipv6), static_cast<Widget *>(ipv6)}) {
    dialog.content->Add(new Space(0, 1));
    dialog.content->Add(part);
  }
  int choice;
  // A failed check runs the same dialog again with the same boxes, so the user corrects the
  // entries instead of starting over. Any button other than Apply ends the loop without a check.
  while ((choice = dialog.Run()) == BUTTON_APPLY && !entries_valid(view, form)) {
  }
  if (choice == BUTTON_APPLY) apply_network(view, form);
  // Brings the lists back in line with the files, which discards edits that were refused or could
  // not be saved.
  reload_network_settings();
  dialog.Destroy();
}
