// The randomized convergence walk (converge.mjs) on a few fixed seeds, and a replay of
// every shrunk case in converge-cases/ (the ones of open/, whose fault is not fixed yet,
// are left out). Each must end every round with disk, server and intended tree equal.
import assert from 'node:assert/strict'
import { readdirSync } from 'node:fs'
import path from 'node:path'
import { describe, it } from 'node:test'
import { CASES_DIR, readCase, report, runWalk } from './converge.mjs'

// Two seeds of the plain commands and kills, and one of every kind (quits, error bursts,
// moves that rename or go into the other room and are put back).
const CI = [
  { seed: 11, kinds: ['create', 'overwrite', 'append', 'truncate', 'rename', 'move', 'mkdirp', 'rm', 'rmr', 'safesave', 'remote', 'kill'] },
  { seed: 12, kinds: ['create', 'overwrite', 'append', 'truncate', 'rename', 'move', 'mkdirp', 'rm', 'rmr', 'safesave', 'remote', 'kill'] },
  { seed: 41, kinds: undefined },
]
const cases = readdirSync(CASES_DIR).filter((f) => f.endsWith('.json'))

describe('the convergence walk', () => {
  for (const { seed, kinds } of CI) {
    it(`seed ${seed}: three rounds converge`, { timeout: 240_000 }, async () => {
      const result = await runWalk({ seed, rounds: 3, ops: [10, 16], kinds, name: `convergence-${seed}` })
      assert.ok(result.ok, report(result))
    })
  }
  for (const file of cases) {
    it(`case ${path.basename(file, '.json')} converges`, { timeout: 300_000 }, async () => {
      const plan = readCase(path.join(CASES_DIR, file))
      const result = await runWalk({ plan, seed: plan.seed, name: `convergence-case-${path.basename(file, '.json')}` })
      assert.ok(result.ok, report(result))
    })
  }
})
