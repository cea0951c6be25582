import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fakes import FakeService  # noqa: E402
from helpers import Dropping  # noqa: E402
from fakes.static import StaticServer  # noqa: E402
from test_tls_roots import TlsServer, self_signed  # noqa: E402,F401 (a fixture)


@pytest.fixture(scope="session")
def service():
    fake = FakeService().start()
    yield fake
    fake.stop()


@pytest.fixture
def fake(service):
    """The loopback service, with this test's scripts and log only."""
    service.reset()
    yield service
    service.reset()


@pytest.fixture(scope="module")
def static():
    """A fast keep-alive server with two small order-book answers: the
    calls, not the server, set the pace."""
    server = StaticServer({"/midpoint": b'{"mid":"0.5"}', "/spread": b'{"spread":"0.01"}'},
                          processes=2)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def refusing(self_signed):  # noqa: F811
    """Completes every TLS handshake; the module refuses its certificate."""
    server = TlsServer(*self_signed[:2])
    yield server
    server.stop()


@pytest.fixture
def dropping():
    """A port that drops every handshake (helpers.Dropping)."""
    port = Dropping()
    yield port
    port.close()
