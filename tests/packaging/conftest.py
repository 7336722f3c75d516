"""The hardened service binds the product's fixed port: as root, its run moves into a private network namespace."""

from harness import netns


def pytest_configure(config):
    netns.enter_private_network_from_pytest(config)
