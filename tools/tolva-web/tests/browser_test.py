#!/usr/bin/python3
"""The queue page in headless Chromium: add two files, see both bars reach 100 % and the
outputs be valid; pause and resume a job; move its throttle and see the speed drop; kill the
server mid-queue and see the queue go on after a restart. Exits 77 (skipped) without Chromium,
its driver or Selenium. Screenshots go to $TOLVA_WEB_SCREENSHOTS when it is set."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    print("selenium is missing: skipped")
    sys.exit(SKIP)

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if CHROMIUM is None or DRIVER is None:
    print("chromium or chromedriver is missing: skipped")
    sys.exit(SKIP)

WEB = sys.argv[1]
GUARD = 60


def clip(path, seconds):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc=size=160x120:rate=25:duration={seconds}", "-f", "lavfi", "-i",
                    f"sine=duration={seconds}", "-shortest", "-c:v", "libx264", "-c:a", "aac",
                    path], check=True)


def start(media, state):
    server = subprocess.Popen([WEB, "--media", media, "--state", state, "--port", "0"],
                              stdout=subprocess.PIPE, text=True)
    address = server.stdout.readline().split()[-1]
    server.stdout.readline()  # the token line
    return server, address


def until(what, check):
    end = time.time() + GUARD
    while time.time() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    for flag in ["--disable-gpu", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--no-first-run",
                 "--user-data-dir=" + profile, "--window-size=1400,900"]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def row(driver, job):
    return driver.find_element(By.ID, f"job-{job}")


def progress(driver, job):
    return float(row(driver, job).find_element(By.CLASS_NAME, "bar").get_attribute("data-progress"))


def speed(driver, job):
    return float(row(driver, job).find_element(By.CLASS_NAME, "speed").get_attribute("data-speed"))


def state_of(driver, job):
    return row(driver, job).get_attribute("data-state")


def click(driver, job, action):
    row(driver, job).find_element(By.CLASS_NAME, action).click()


def add(driver, names, throttle=0):
    for name in names:
        driver.find_element(By.CSS_SELECTOR, f"#browser input[data-path$='/{name}']").click()
    field = driver.find_element(By.ID, "add-throttle")
    field.clear()
    field.send_keys(str(throttle))
    driver.find_element(By.ID, "add-jobs").click()


def set_throttle(driver, job, ms):
    slider = row(driver, job).find_element(By.CLASS_NAME, "throttle")
    driver.execute_script("arguments[0].value = arguments[1];"
                          "arguments[0].dispatchEvent(new Event('change'));", slider, ms)


def valid(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                            "-of", "json", path], capture_output=True, text=True, check=True)
    return len(json.loads(probe.stdout)["streams"]) == 2


def main():
    root = tempfile.mkdtemp(prefix="tolva_web_browser_")
    media, state = os.path.join(root, "media"), os.path.join(root, "state")
    os.makedirs(media)
    clip(os.path.join(media, "a.mkv"), 2)
    clip(os.path.join(media, "b.mkv"), 2)
    clip(os.path.join(media, "long.mkv"), 10)
    shots = os.environ.get("TOLVA_WEB_SCREENSHOTS")
    server, address = start(media, state)
    driver = browser(os.path.join(root, "profile"))
    try:
        driver.get(address)
        until("the browser", lambda: driver.find_elements(By.CSS_SELECTOR, "#browser input"))
        add(driver, ["a.mkv", "b.mkv"])
        until("two bars at 100 %", lambda: driver.find_elements(By.ID, "job-2") and
              all(progress(driver, j) == 100.0 and state_of(driver, j) == "done" for j in (1, 2)))
        for name in ("a", "b"):
            outputs = [f for f in os.listdir(media) if f.startswith(name + "-")]
            assert outputs and valid(os.path.join(media, outputs[0])), outputs

        add(driver, ["long.mkv"], throttle=20)
        until("job 3 running", lambda: driver.find_elements(By.ID, "job-3") and
              state_of(driver, 3) == "running" and speed(driver, 3) > 0)
        time.sleep(1.5)
        fast = speed(driver, 3)
        set_throttle(driver, 3, 120)
        until("the speed to drop", lambda: speed(driver, 3) < fast * 0.6)
        click(driver, 3, "pause")
        until("job 3 paused", lambda: state_of(driver, 3) == "paused")
        time.sleep(0.6)
        held = progress(driver, 3)
        time.sleep(1.5)
        assert progress(driver, 3) == held, "progress moved while paused"
        click(driver, 3, "resume")
        until("progress after resume", lambda: progress(driver, 3) > held)
        if shots:
            driver.save_screenshot(os.path.join(shots, "queue.png"))

        server.send_signal(signal.SIGKILL)
        server.wait()
        server, address = start(media, state)
        driver.get(address)
        until("job 3 back", lambda: driver.find_elements(By.ID, "job-3"))
        set_throttle(driver, 3, 0)
        until("job 3 done after the restart", lambda: state_of(driver, 3) == "done")
        assert not [f for f in os.listdir(media) if f.endswith(".part")]
        if shots:
            driver.get(address + "#job/1")
            until("the job page", lambda: driver.find_elements(By.CSS_SELECTOR, "#job-files img"))
            until("the thumbnails", lambda: driver.execute_script(
                "return [...document.querySelectorAll('#job-files img')]"
                ".every(i => i.complete && i.naturalWidth > 0)"))
            driver.save_screenshot(os.path.join(shots, "job.png"))
    finally:
        driver.quit()
        server.send_signal(signal.SIGTERM)
        server.wait()
        shutil.rmtree(root, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    main()
