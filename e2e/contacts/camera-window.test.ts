// The scanner dialog in the real window: with WebKit's mock cameras (a
// switch of the test program only) the list, the start, the switch between
// two cameras and the stop, each camera's track ended once left; with no
// camera at all, the plain message and no retry.

import { existsSync } from 'node:fs'
import { afterAll, describe, expect, it } from 'vitest'
import { APP, eventually, Profile } from '../lib/app'
import type { WebDriver } from '../lib/webdriver'
import { click, gone, onboard, shot, shows, start, text } from './page'

const missing = !existsSync(APP)

/** The state of the camera track the scanner area films, remembered in the
 *  page so that it can still be asked after the scanner has let go of it. */
const TRACK = `const video = document.querySelector('#qr-reader .qr-video');
  const track = video?.srcObject?.getVideoTracks?.()[0];
  if (track) (window.__tracks ??= []).includes(track) || window.__tracks.push(track);
  return (window.__tracks ?? []).map((t) => ({ label: t.label, state: t.readyState }));`

describe.skipIf(missing)('camera scanning in the window', () => {
  const runs: Array<{ profile: Profile; driver?: WebDriver }> = []

  async function person(args: string[]): Promise<WebDriver> {
    const run: { profile: Profile; driver?: WebDriver } = { profile: new Profile() }
    runs.push(run)
    const driver = (run.driver = await start(run.profile, args))
    await onboard(driver, false)
    return driver
  }

  afterAll(async () => {
    for (const run of runs) await run.driver?.quit()
    for (const run of runs) await run.profile.remove()
  })

  it('lists the mock cameras, films, switches and stops, ending each track', async () => {
    const driver = await person(['--mock-cameras'])
    await click(driver, '.action-btn:nth-child(1)')
    await shows(driver, '.scanner-modal h2', 'Scanner un QR code')
    const options = await eventually(() => text(driver, '.camera-select option'), (t) => t.length >= 2, 'the camera list')
    const playing = () =>
      eventually(
        () => driver.run<boolean>("const v = document.querySelector('#qr-reader .qr-video'); return v !== null && v.readyState >= 2 && v.videoWidth > 0"),
        Boolean,
        'the camera picture',
      )
    await playing()
    expect(await text(driver, '.scan-loading')).toEqual([])
    expect(await text(driver, '.scanner-modal .scan-error')).toEqual([])
    const first = await driver.run<Array<{ state: string }>>(TRACK)
    expect(first).toMatchObject([{ state: 'live' }])
    await shot(driver, 'scanner-scanning')

    // The other camera: the first one's track ends, the new one is live.
    const other = await driver.run<string>(
      `const s = document.querySelector('.camera-select');
       const next = [...s.options].find((o) => o.value !== s.value);
       s.value = next.value; s.dispatchEvent(new Event('change'));
       return next.value`,
    )
    await eventually(
      () => driver.run<Array<{ state: string }>>(TRACK),
      (tracks) => tracks.length === 2 && tracks[0]!.state === 'ended' && tracks[1]!.state === 'live',
      'the switch of cameras',
    )
    expect(await driver.run<string>("return document.querySelector('.camera-select').value")).toBe(other)
    expect(options.length).toBeGreaterThanOrEqual(2)
    await playing()

    await click(driver, '.btn-stop-scan')
    await gone(driver, '.scanner-modal')
    const tracks = await driver.run<Array<{ state: string }>>(
      'return window.__tracks.map((t) => ({ state: t.readyState }))',
    )
    expect(tracks).toEqual([{ state: 'ended' }, { state: 'ended' }])
  })

  it('without a camera says "Aucune caméra détectée." and offers no retry', async () => {
    const driver = await person([])
    const asked = Date.now()
    await click(driver, '.action-btn:nth-child(1)')
    await shows(driver, '.scanner-modal .scan-error', 'Aucune caméra détectée.', 300)
    console.log(`no camera reported after ${Date.now() - asked} ms`)
    expect(await text(driver, '.scanner-modal .btn-primary')).toEqual([])
    expect(await text(driver, '.scan-loading')).toEqual([])
    await shot(driver, 'scanner-no-camera')
    await click(driver, '.btn-stop-scan')
    await gone(driver, '.scanner-modal')
  })
})
