"""Headless Chromium through chromedriver for the station's page tests:
found on PATH, its browser console kept; a missing piece fails naming its
package."""
import os
import shutil


def browser(profile, size):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        raise AssertionError('python3-selenium is not installed (scripts/setup host)')
    chromium, driver = shutil.which('chromium'), shutil.which('chromedriver')
    if not chromium or not driver:
        raise AssertionError('%s is not installed (scripts/setup host)'
                             % ('chromium' if not chromium else 'chromium-driver'))
    o = webdriver.ChromeOptions()
    o.binary_location = chromium
    for flag in ('--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--window-size=%d,%d' % size,
                 '--user-data-dir=' + profile):
        o.add_argument(flag)
    # Chromium will not start as root without it; the users are not root.
    if os.geteuid() == 0:
        o.add_argument('--no-sandbox')
    o.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service(driver), options=o)
