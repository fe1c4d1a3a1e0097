// Runs the decode benchmark inside the real window (vorn-test, WebKitGTK).

import { existsSync } from 'node:fs'
import { eventually, Profile } from '../../e2e/lib/app'
import { WebDriver } from '../../e2e/lib/webdriver'

export async function inWindow(app: string, script: string, wasm: string, seconds: number, rounds: number): Promise<{ figures: { decoded: boolean }; text: string } | undefined> {
  if (!existsSync(app)) return undefined
  const profile = new Profile()
  const driver = await WebDriver.start({ binary: app, args: ['--automation'], env: profile.env })
  try {
    await eventually(() => driver.run<boolean>("return document.readyState === 'complete'"), Boolean, 'the page')
    // The benchmark's code runs as the driver's script, beside the app's own.
    return await driver.run(
      `${script}
       const wasm = Uint8Array.from(atob(args[0]), (c) => c.charCodeAt(0));
       const figures = await VornQrBench.runDecodeBench(wasm, args[1], args[2]);
       return { figures, text: VornQrBench.formatFigures('the window (WebKitGTK)', figures) };`,
      wasm,
      seconds,
      rounds,
    )
  } finally {
    await driver.quit()
    profile.remove()
  }
}
