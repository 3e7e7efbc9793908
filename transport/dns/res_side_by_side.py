#!/usr/bin/python3
"""Resolver load run inside the root sandbox's private network namespace:
dnsmasq on 127.0.9.53 answers every name under bench.test; the resolver's
load program, a python3-dnspython query loop and one `dig -f` batch ask it,
and the ratios to the resolver are printed.
Usage: res_side_by_side.py RES_LOAD"""

import os
import subprocess
import sys
import tempfile
import time

import dns.message
import dns.query

SERVER = "127.0.9.53"
DOMAIN = "bench.test"
SECONDS = 3.0


def dnspython_rate():
    answered, start, i = 0, time.monotonic(), 0
    while time.monotonic() - start < SECONDS:
        q = dns.message.make_query("py-%d.%s" % (i, DOMAIN), "A")
        if dns.query.udp(q, SERVER, timeout=2).answer:
            answered += 1
        i += 1
    return answered / (time.monotonic() - start)


def dig_batch_ms(count):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        for i in range(count):
            f.write("dig-%d.%s A\n" % (i, DOMAIN))
    start = time.monotonic()
    subprocess.run(["dig", "@" + SERVER, "+short", "+tries=1", "-f", f.name],
                   check=True, stdout=subprocess.DEVNULL)
    elapsed = (time.monotonic() - start) * 1000
    os.unlink(f.name)
    return elapsed


def main():
    res_load = sys.argv[1]
    dnsmasq = subprocess.Popen(
        ["/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
         "--conf-file=/dev/null", "--pid-file=", "--user=root", "--port=53",
         "--listen-address=" + SERVER, "--bind-interfaces", "--cache-size=0",
         "--dns-forward-max=1000", "--address=/%s/10.0.0.1" % DOMAIN])
    time.sleep(0.5)
    try:
        out = ""
        for threads in (1, 8):
            out += subprocess.run([res_load, SERVER, DOMAIN, str(threads), str(SECONDS)],
                                  check=True, capture_output=True, text=True).stdout
        print(out, end="")
        ours = float(out.split("uncached 1 thread(s): ")[1].split()[0])
        batch = float(out.split("pipelined batch of 1000: ")[1].split()[0])
        answered = int(out.split("pipelined batch of 1000: ")[1].split()[2])
        if answered != 1000:
            sys.exit("the pipelined batch got %d answers of 1000" % answered)
        python = dnspython_rate()
        dig = dig_batch_ms(1000)
        print("dnspython dns.query.udp loop: %.0f questions/s (resolver %.2fx)"
              % (python, ours / python))
        print("dig -f batch of 1000: %.1f ms (resolver pipelined batch %.2fx faster)"
              % (dig, dig / batch))
    finally:
        dnsmasq.kill()
        dnsmasq.wait()


if __name__ == "__main__":
    main()
