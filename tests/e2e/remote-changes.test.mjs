// What another user changes on the server reaches the synchronisation folder
// after "Sync now" from the tray (a StatusNotifierItem host on a private session
// bus, its menu clicked over D-Bus): new files and folders appear, deletions
// vanish, moves and renames follow, a folder made public gets its icon, a new
// version of a file read before is read anew, a name taken locally gets a
// conflicted copy, and an item the server forgot (restored to an older tree)
// stays on disk.
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { lstat, readFile, readdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { startPrivateBus, startProgram, startSyncEngine, waitFor } from './harness.mjs'

const { startFakeServer } = await import('../fake-server/dist/index.js')

const PYTHON = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3'
const USER = 'ann'
const text = (name, content) => ({ type: 'file', name, content, lastModified: '2024-03-01T10:00:00Z' })
const FIXTURE = {
  time: '2024-02-01T08:00:00Z',
  users: [{ username: USER }],
  datarooms: [
    {
      name: 'Projects',
      createdAt: '2023-05-01T00:00:00Z',
      roles: { [USER]: ['OWNER'] },
      children: [
        text('old.txt', 'to be deleted\n'),
        text('report.txt', 'first version\n'),
        { type: 'folder', name: 'Docs', children: [text('moveme.txt', 'moving\n'), text('renameme.txt', 'renaming\n')] },
        { type: 'folder', name: 'Archive', children: [] },
        { type: 'folder', name: 'Shared', children: [] },
      ],
    },
  ],
}

// A minimal StatusNotifierWatcher: the program's tray item registers with it.
const WATCHER = `
import dbus, dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
IFACE = 'org.kde.StatusNotifierWatcher'
XML = '''<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/></interface>
 <interface name="org.freedesktop.DBus.Properties">
 <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
 <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method></interface></node>'''
class W(dbus.service.Object):
    def __init__(self):
        super().__init__(dbus.service.BusName(IFACE, bus), '/StatusNotifierWatcher')
        self.items = []
    @dbus.service.method(IFACE, in_signature='s', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        item = service if service.startswith('/') else '/StatusNotifierItem'
        self.items.append(sender + item)
        print(sender + ' ' + item, flush=True)
        self.StatusNotifierItemRegistered(sender + item)
    @dbus.service.method(IFACE, in_signature='s')
    def RegisterStatusNotifierHost(self, service):
        pass
    @dbus.service.signal(IFACE, signature='s')
    def StatusNotifierItemRegistered(self, item):
        pass
    def props(self):
        return {'IsStatusNotifierHostRegistered': True, 'ProtocolVersion': dbus.Int32(0),
                'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s')}
    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        return self.props()[name]
    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.props()
    @dbus.service.method('org.freedesktop.DBus.Introspectable', out_signature='s')
    def Introspect(self):
        return XML
W()
print('ready', flush=True)
GLib.MainLoop().run()
`

// Prints "enabled" of the entry labelled argv[3], or clicks it with argv[4] == "click".
const MENU = `
import sys, dbus
bus = dbus.SessionBus()
item = bus.get_object(sys.argv[1], sys.argv[2])
path = item.Get('org.kde.StatusNotifierItem', 'Menu', dbus_interface='org.freedesktop.DBus.Properties')
menu = dbus.Interface(bus.get_object(sys.argv[1], path), 'com.canonical.dbusmenu')
_, layout = menu.GetLayout(0, -1, ['label', 'enabled'])
def find(node):
    if str(node[1].get('label', '')).replace('&', '') == sys.argv[3]:
        return node
    for child in node[2]:
        found = find(child)
        if found is not None:
            return found
node = find(layout)
if node is None:
    sys.exit('no menu entry ' + sys.argv[3])
if sys.argv[4] == 'click':
    menu.Event(int(node[0]), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0))
print('true' if bool(node[1].get('enabled', True)) else 'false')
`

async function walk(dir, prefix = '') {
  const out = []
  for (const name of (await readdir(dir)).sort()) {
    const rel = `${prefix}/${name}`
    out.push(rel)
    if ((await lstat(path.join(dir, name))).isDirectory()) out.push(...(await walk(path.join(dir, name), rel)))
  }
  return out
}

describe('remote changes reach the synchronisation folder', () => {
  let server
  let bus
  let program
  const items = []
  let item

  const menu = (label, action) =>
    new Promise((resolve, reject) => {
      const options = { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, timeout: 10_000 }
      execFile(PYTHON, ['-c', MENU, item[0], item[1], label, action], options, (err, stdout, stderr) =>
        err ? reject(new Error(`tray menu ${action} failed: ${stderr || err.message}`)) : resolve(stdout.trim() === 'true'),
      )
    })
  async function temporaryRows(name) {
    const url = await program.invoke('get_database_url')
    const rows = await program.invoke('sql.select', {
      db: url.value,
      query: "SELECT id FROM node WHERE id GLOB 'TEMP_*' AND displayName = ?",
      values: [name],
    })
    return rows.ok && rows.value.length > 0
  }
  const cycles = () => program.logs().text.split('\n').filter((l) => l.includes('[SyncTrigger] Sync cycle completed successfully')).length

  /** Clicks "Sync Now" once it is enabled and waits for the cycle it starts. */
  async function syncNow() {
    await waitFor(() => menu('Sync Now', 'read'), { timeoutMs: 20_000, what: '"Sync Now" to be enabled' })
    const before = cycles()
    await menu('Sync Now', 'click')
    await waitFor(() => cycles() > before, { timeoutMs: 30_000, what: 'a completed sync cycle' })
  }

  before(async () => {
    server = await startFakeServer({ fixture: FIXTURE })
    bus = await startPrivateBus()
    const watcher = spawn(PYTHON, ['-c', WATCHER], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address } })
    bus.processes.push(watcher)
    let out = ''
    watcher.stdout.on('data', (chunk) => {
      out += chunk
      const lines = out.split('\n')
      out = lines.pop()
      for (const line of lines) if (line !== 'ready') items.push(line.split(' '))
    })
    await new Promise((resolve, reject) => {
      watcher.stdout.once('data', resolve)
      watcher.once('exit', (code) => reject(new Error(`the tray host ended (${code})`)))
    })
    program = await startProgram({
      name: 'remote-changes',
      server,
      browser: false,
      env: { DBUS_SESSION_BUS_ADDRESS: bus.address, LANG: 'C', LANGUAGE: null },
    })
    await waitFor(() => items.length > 0, { what: 'the tray item to register' })
    item = items[items.length - 1]
    await startSyncEngine(program, server, USER)
    // Listing every folder completes the initial synchronisation, which starts the trigger.
    await waitFor(async () => (await walk(program.syncFolder)).includes('/Projects/Docs/moveme.txt'), {
      timeoutMs: 30_000,
      what: 'the first listing',
    })
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/report.txt'), 'utf8'), 'first version\n')
  })

  after(async () => {
    await program?.stop()
    await bus?.stop()
    await server?.stop()
  })

  it('creations, deletions, moves, renames, a public folder and a new version follow "Sync now"', async () => {
    const c = server.control
    c.createFolder({ parent: '/Projects', name: 'New folder' })
    c.createFile({ parent: '/Projects/New folder', name: 'hello.txt', content: 'hello\n' })
    c.createFile({ parent: '/Projects', name: 'empty.txt', content: '' })
    c.delete({ item: '/Projects/old.txt' })
    c.move({ item: '/Projects/Docs/moveme.txt', parent: '/Projects/Archive' })
    c.rename({ item: '/Projects/Docs/renameme.txt', name: 'renamed.txt' })
    c.setPublic({ item: '/Projects/Shared', public: true })
    c.newVersion({ item: '/Projects/report.txt', content: 'second version, longer\n' })

    await syncNow()
    const tree = await walk(program.syncFolder)
    for (const present of [
      '/Projects/New folder',
      '/Projects/New folder/hello.txt',
      '/Projects/empty.txt',
      '/Projects/Archive/moveme.txt',
      '/Projects/Docs/renamed.txt',
      '/Projects/Shared/desktop.ini',
      '/Projects/report.txt',
    ])
      assert.ok(tree.includes(present), `${present} in ${tree.join(', ')}`)
    for (const gone of ['/Projects/old.txt', '/Projects/Docs/moveme.txt', '/Projects/Docs/renameme.txt'])
      assert.ok(!tree.includes(gone), `${gone} still there`)
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/New folder/hello.txt'), 'utf8'), 'hello\n')
    assert.equal((await lstat(path.join(program.syncFolder, 'Projects/empty.txt'))).size, 0)
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/report.txt'), 'utf8'), 'second version, longer\n')
  })

  it('an item the server forgot (restored to an older tree) stays; a deleted one goes', async () => {
    const c = server.control
    c.createFile({ parent: '/Projects/Docs', name: 'kept.txt', content: 'mine\n' })
    c.createFile({ parent: '/Projects/Docs', name: 'dropped.txt', content: 'theirs\n' })
    await syncNow()
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/Docs/kept.txt'), 'utf8'), 'mine\n')
    c.forget({ item: '/Projects/Docs/kept.txt' })
    c.delete({ item: '/Projects/Docs/dropped.txt' })
    await syncNow()
    const docs = await readdir(path.join(program.syncFolder, 'Projects/Docs'))
    assert.ok(docs.includes('kept.txt'), docs.join(', '))
    assert.ok(!docs.includes('dropped.txt'), docs.join(', '))
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/Docs/kept.txt'), 'utf8'), 'mine\n')
  })

  it('a name taken by a local file not yet uploaded gets a conflicted copy', async () => {
    // The upload is refused, so the local file stays local under its name.
    for (const operation of ['registerFile', 'registerFileV2'])
      server.control.fault({ operation, graphqlError: { code: 'user.is.not.authorized.to.register.file' } })
    await writeFile(path.join(program.syncFolder, 'Projects/Archive/Taken.txt'), 'local words\n')
    await waitFor(() => temporaryRows('Taken.txt'), { timeoutMs: 20_000, what: 'the local file in the node table' })
    server.control.createFile({ parent: '/Projects/Archive', name: 'Taken.txt', content: 'server words\n' })
    await syncNow()
    const names = await readdir(path.join(program.syncFolder, 'Projects/Archive'))
    const copy = names.find((n) => /^Taken \(conflicted copy \d{4}-\d\d-\d\d \d{6}\)\.txt$/.test(n))
    assert.ok(copy, names.join(', '))
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/Archive/Taken.txt'), 'utf8'), 'local words\n')
    assert.equal(await readFile(path.join(program.syncFolder, 'Projects/Archive', copy), 'utf8'), 'server words\n')
  })
})
