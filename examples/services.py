"""The bundled loopback services, started for trying the clients by hand.

    make services        (or: python examples/services.py)

Starts the order-book, catalogue and trading-data services on 127.0.0.1,
prints their base URLs and a few ids they know, and serves until Ctrl-C.
The answers are made-up but shaped like the real ones; the demo runs on
the same services.
"""
from __future__ import annotations

import os
import signal
import sys
import threading
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from fakes import FakeService  # noqa: E402
from fakes import data_data, data_v2_data  # noqa: E402
from fakes.clob_data import ClobData  # noqa: E402
from fakes.gamma_data import GammaData  # noqa: E402

USER = "0x" + "5a" * 20  # the made-up wallet the trading-data service knows


@dataclass
class Services:
    clob: FakeService
    clob_data: ClobData
    gamma: FakeService
    data: FakeService

    def stop(self) -> None:
        self.data.stop()
        self.gamma.stop()
        self.clob.stop()


def start() -> Services:
    clob = FakeService().start()
    clob_data = ClobData()
    clob_data.install(clob)
    # The catalogue is another service with its own paths ("/markets" too).
    gamma = FakeService().start()
    GammaData().install(gamma)
    data = FakeService().start()
    data_data.install(data, USER)
    data_v2_data.install(data, USER)
    # A longer positions history, for the page walk.
    data.default("/v2/positions",
                 data_v2_data.pager(data_v2_data.make_positions(60, user=USER), 20))
    return Services(clob, clob_data, gamma, data)


def main() -> None:
    services = start()
    token = services.clob_data.token_ids()[0]
    print(f"order book    (ClobClient): {services.clob.url}")
    print(f"catalogue     (Gamma):      {services.gamma.url}")
    print(f"trading data  (DataApi):    {services.data.url}")
    print(f"\na token id it knows: {token}\na wallet it knows:   {USER}")
    print("\nserving until Ctrl-C", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    try:
        stop.wait()
    except KeyboardInterrupt:
        pass
    finally:
        services.stop()


if __name__ == "__main__":
    main()
