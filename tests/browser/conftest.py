"""The browser calls the product's fixed port: as root, the run moves into a private network namespace. Without a
browser every test is skipped, and the run exits 77, which ctest reports as skipped."""

from harness import netns


def pytest_configure(config):
    netns.enter_private_network_from_pytest(config)


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.getplugin("terminalreporter")
    if exitstatus == 0 and reporter is not None and reporter.stats.get("skipped") and not reporter.stats.get("passed"):
        session.exitstatus = 77
