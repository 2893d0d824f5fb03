import puppeteer from 'puppeteer-core'
const browser = await puppeteer.connect({ browserURL: `http://${process.argv[2]}`, defaultViewport: null })
const target = (await browser.targets()).find((t) => t.type() === 'page' && t.url().startsWith('app://'))
const page = await target.page()
console.log(await page.evaluate(process.argv[3]))
browser.disconnect()
