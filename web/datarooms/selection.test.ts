import { describe, expect, it } from 'vitest'
import type { DataroomRow } from './datarooms'
import { allShownTicked, collidingRows, deselectedRows, initialTicks, serverLinkText, shownRows, toggleAllShown } from './selection'

const row = (id: string, name: string, encrypted = false): DataroomRow => ({ id, name, encrypted, size: 0, isPubliclyShared: false })
const names = (rows: DataroomRow[]) => rows.map((r) => r.name)

describe('shownRows', () => {
  const rows = [row('1', 'beta'), row('2', 'Ärger'), row('3', 'alpha'), row('4', 'Zeta'), row('5', 'Alpha')]

  it.each([
    ['sorts by name ignoring case and accents, ties in server order', '', 'asc', ['alpha', 'Alpha', 'Ärger', 'beta', 'Zeta']],
    ['reverses the sorted list when descending', '', 'desc', ['Zeta', 'beta', 'Ärger', 'Alpha', 'alpha']],
    ['keeps names holding the trimmed search text in any case', '  ALP ', 'asc', ['alpha', 'Alpha']],
    ['keeps nothing for a text no name holds', 'nope', 'asc', []],
  ] as const)('%s', (_what, search, order, expected) => {
    expect(names(shownRows(rows, search, order, 'de'))).toEqual(expected)
  })
})

describe('the header box', () => {
  const rows = [row('a', 'A'), row('b', 'B'), row('e', 'E', true)]

  it.each([
    ['all selectable rows ticked', rows, ['a', 'b'], true],
    ['one selectable row unticked', rows, ['a'], false],
    ['only encrypted rows shown', [rows[2]], [], false],
    ['no rows shown', [], [], false],
  ])('is ticked: %s → %s', (_what, shown, ticked, expected) => {
    expect(allShownTicked(shown, new Set(ticked))).toBe(expected)
  })

  it('ticks all shown selectable rows, then unticks them; hidden rows keep their ticks', () => {
    const shown = [rows[0], rows[2]]
    const ticked = toggleAllShown(shown, new Set(['b']))
    expect([...ticked].sort()).toEqual(['a', 'b'])
    expect([...toggleAllShown(shown, ticked)]).toEqual(['b'])
  })

  it('has no effect when the search shows only encrypted rows', () => {
    expect([...toggleAllShown([rows[2]], new Set(['a']))]).toEqual(['a'])
  })
})

describe('collidingRows', () => {
  const rows = [row('1', 'Project'), row('2', 'project'), row('3', 'Other'), row('4', 'PROJECT', true)]

  it('marks ticked selectable rows whose names differ only in case', () => {
    expect([...collidingRows(rows, new Set(['1', '2', '3', '4']))].sort()).toEqual(['1', '2'])
  })

  it('drops the warning from the other row once one is unticked', () => {
    expect(collidingRows(rows, new Set(['1', '3'])).size).toBe(0)
  })
})

describe('initialTicks and deselectedRows', () => {
  const rows = [row('old', 'Old'), row('gone', 'Gone'), row('new', 'New'), row('enc', 'Enc', true)]
  const deselected = (id: string) => id === 'gone'

  it('ticks every selectable row on a first selection', () => {
    expect([...initialTicks(rows, false, deselected)]).toEqual(['old', 'gone', 'new'])
  })

  it('keeps deselected rows unticked after a completed one, and ticks rooms new since', () => {
    expect([...initialTicks(rows, true, deselected)]).toEqual(['old', 'new'])
  })

  it('lists every unticked row, encrypted ones included, in list order', () => {
    expect(deselectedRows(rows, new Set(['old', 'new'])).map((r) => r.id)).toEqual(['gone', 'enc'])
  })
})

describe('serverLinkText', () => {
  it.each([
    ['https://drive.example/app', 'drive.example/app'],
    ['HTTP://drive.example', 'drive.example'],
    ['drive.example', 'drive.example'],
  ])('%s → %s', (url, text) => expect(serverLinkText(url)).toBe(text))
})
