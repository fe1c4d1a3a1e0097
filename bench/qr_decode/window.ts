// Runs the decode benchmark inside the real window (vorn-test, WebKitGTK).

import { existsSync } from 'node:fs'
import { APP, openApp, Profile } from '../../e2e/lib/app'

export async function inWindow(script: string, wasm: string, seconds: number, rounds: number): Promise<{ figures: { decoded: boolean }; text: string } | undefined> {
  if (!existsSync(APP)) return undefined
  const profile = new Profile()
  const driver = await openApp(profile)
  try {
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
