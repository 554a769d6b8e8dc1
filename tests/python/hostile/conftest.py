import pytest

from common import setup


@pytest.fixture(scope="module")
def vexa():
    """The library loaded on the shrunken device, and the vendor record."""
    return setup()
