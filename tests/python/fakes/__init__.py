"""Loopback services for the tests, the demo and the benchmarks."""
from .server import FakeService, Reply, Received

__all__ = ["FakeService", "Reply", "Received"]
