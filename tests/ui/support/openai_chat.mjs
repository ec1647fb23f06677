// Sends one chat completion with the official openai client and prints the answer's text.
//   node openai_chat.mjs <baseURL> <apiKey> <model> [--stream]
// Streamed, the pieces are joined. Exits with 1 and the error's message on failure.
import OpenAI from 'openai';

const [baseURL, apiKey, model, mode] = process.argv.slice(2);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout: 30000 });
const messages = [{ role: 'user', content: 'ping' }];

try {
  let text = '';
  if (mode === '--stream') {
    const stream = await client.chat.completions.create({ model, messages, stream: true });
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
  } else {
    const completion = await client.chat.completions.create({ model, messages });
    text = completion.choices[0].message.content;
  }
  process.stdout.write(text + '\n');
} catch (error) {
  process.stderr.write(String(error?.message ?? error) + '\n');
  process.exit(1);
}
