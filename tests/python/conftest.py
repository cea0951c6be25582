import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fakes import FakeService  # noqa: E402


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
