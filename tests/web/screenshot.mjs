// Not a test: takes docs/screenshot-chat.png, a chat with streamed replies at a phone's
// size (scripts/browser-tests.sh --screenshot).
import { agentURL, launch, replyDone, sendMessage, signIn } from './lib.mjs';

const out = process.argv[2];
const browser = await launch();
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 390, height: 780, deviceScaleFactor: 2 });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await signIn(page, 'zed');
  await page.goto(agentURL('zed') + '#c/tour');
  for (const message of ['hello, who are you?', 'count to 12']) {
    await sendMessage(page, message);
    await replyDone(page);
  }
  await page.evaluate(() => {
    document.activeElement.blur();
    window.scrollTo(0, document.body.scrollHeight);
  });
  await page.screenshot({ path: out });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
}
