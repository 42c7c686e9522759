"""Failures that once passed for success: tuning from the network, trace mode with -w, and the
parent of velk -q."""

import re

from rig import dgram, frontend, khz, start, velk_log, wait_for

LOG_ERR, LOG_WARNING = 3, 4


def tune(freq, rate, **more):
    return dgram(4, fe=frontend(word0=1, power=1, polarisation=1, ttk=1, word40=8, freq=freq,
                                freq2=freq, symbolrate=rate, **more))


def test_tuning_out_of_range_is_refused_and_an_accepted_one_is_what_retuning_restores(
        bench, card):
    start(bench, conf="retune_after 1\nfrequency 12000000\n")
    card.wait_state(lambda s: s.requests["VSFRONTEND"] == 1)
    mark = bench.syslog.mark()
    for fe in (tune(khz(14_500_000), 22_000_000), tune(khz(12_000_000), 1_500_000)):
        bench.send_udp(fe)
    m = bench.syslog.wait_for("tuning refused", since=mark)
    assert (m.level, m.text) == (
        LOG_ERR, "tuning refused: frequency 14500000 kHz (freq=3900000000), symbol rate "
                 "22000000 (1 since the last report)")
    bench.send_udp(dgram(3))  # a later request: the refused ones were handled by now
    card.wait_state(lambda s: s.requests["VGFRONTEND"] >= 2)
    assert card.state().requests["VSFRONTEND"] == 1  # nothing reached the card

    wanted = tune(khz(11_000_000), 27_500_000)
    bench.send_udp(wanted)
    st = card.wait_state(lambda s: s.requests["VSFRONTEND"] == 2)
    assert st.frontend["freq"] == khz(11_000_000)
    card.control("lock lose")
    bench.syslog.wait_for("retuning", timeout=5, since=mark)
    st = card.wait_state(lambda s: s.requests["VSFRONTEND"] == 3)
    assert st.frontend_raw[:56] == wanted[16:16 + 56]  # the network's tuning, not start-up's
    assert [t for lvl, t in velk_log(bench, mark) if lvl == LOG_ERR] == [m.text]
