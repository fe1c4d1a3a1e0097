// Throughput of the crypto module beside TweetNaCl (with Web Crypto SHA-256), measured in
// the same run. Portable: the same module runs in Node and in a browser page.

import nacl from 'tweetnacl'
import { generateKeyPairFromSeed, initCrypto, openEnvelope, receivedEnvelopeFromJSON, sealEnvelope, sign, utf8Encode, verify } from '../../ui/crypto/index'
import type { IdentityKeySet } from '../../ui/crypto/index'
import { referenceOpen, referenceRecordFromPhrase, referenceSeal } from '../../ui/crypto/nacl-reference'

export interface BenchResult {
  name: string
  /** Operations per second with the crypto module. */
  ours: number
  /** Operations per second with TweetNaCl. */
  tweetnacl: number
}

const ALICE = 'abandon ability able about above absent absorb abstract absurd abuse access accident'
const BOB = 'zoo zone zero zebra youth young you yellow year yard wrong write'
const TEXT = 'Salut ! On se retrouve à 18 h devant la gare ? Réponds-moi quand tu peux.'

/** Calls `step` for at least `seconds` after a short warm-up; gives calls per second. */
async function rate(step: () => unknown, seconds: number): Promise<number> {
  const warmUntil = performance.now() + Math.min(300, seconds * 200)
  while (performance.now() < warmUntil) await step()
  let count = 0
  const start = performance.now()
  let now = start
  while (now - start < seconds * 1000) {
    await step()
    count++
    now = performance.now()
  }
  return (count * 1000) / (now - start)
}

const median = (values: number[]): number => {
  const sorted = [...values].sort((x, y) => x - y)
  return sorted[sorted.length >> 1]!
}

/** Alternates the two sides for a few rounds so that a change of machine load hits both alike. */
async function compare(name: string, ours: () => unknown, theirs: () => unknown, seconds: number, rounds: number): Promise<BenchResult> {
  const o: number[] = []
  const t: number[] = []
  for (let i = 0; i < rounds; i++) {
    o.push(await rate(ours, seconds))
    t.push(await rate(theirs, seconds))
  }
  return { name, ours: median(o), tweetnacl: median(t) }
}

/** Medians over `rounds` measurements of `seconds` each, per side and per operation. */
export async function runCryptoBench(seconds = 1, rounds = 3): Promise<BenchResult[]> {
  await initCrypto()
  const a: IdentityKeySet = generateKeyPairFromSeed(utf8Encode(ALICE))
  const b: IdentityKeySet = generateKeyPairFromSeed(utf8Encode(BOB))
  const ra = await referenceRecordFromPhrase(ALICE)
  const rb = await referenceRecordFromPhrase(BOB)

  const oursSealOpen = () => {
    const json = sealEnvelope(TEXT, a.identity.secretKey, a.encryption.secretKey, b.identity.publicKey, b.encryption.publicKey, a.identity.publicKey)
    if (openEnvelope(receivedEnvelopeFromJSON(json), b.encryption.secretKey, a.encryption.publicKey) !== TEXT) throw new Error('seal/open mismatch')
  }
  const theirSealOpen = async () => {
    const json = await referenceSeal(TEXT, ra, rb)
    if ((await referenceOpen(json, rb.encryptionSecretKey, ra.encryptionPublicKey)) !== TEXT) throw new Error('seal/open mismatch')
  }

  const message = nacl.randomBytes(300) // about the size of an envelope's signing payload
  const oursSignVerify = () => {
    if (!verify(message, sign(message, a.identity.secretKey), a.identity.publicKey)) throw new Error('sign/verify mismatch')
  }
  const theirSignVerify = () => {
    if (!nacl.sign.detached.verify(message, nacl.sign.detached(message, a.identity.secretKey), a.identity.publicKey)) {
      throw new Error('sign/verify mismatch')
    }
  }

  return [
    await compare('seal+open', oursSealOpen, theirSealOpen, seconds, rounds),
    await compare('sign+verify', oursSignVerify, theirSignVerify, seconds, rounds),
  ]
}

export function formatResults(where: string, results: BenchResult[]): string {
  const lines = [`crypto benchmark, ${where} (pairs per second, median of rounds; ratio = ours / tweetnacl)`]
  for (const r of results) {
    lines.push(
      `  ${r.name.padEnd(12)} ours ${r.ours.toFixed(1).padStart(9)}   tweetnacl ${r.tweetnacl.toFixed(1).padStart(9)}   ratio ${(r.ours / r.tweetnacl).toFixed(2)}x`,
    )
  }
  return lines.join('\n')
}
