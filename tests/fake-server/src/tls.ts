import { execFileSync } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export interface TlsMaterial {
  caPem: string;
  certPem: string;
  keyPem: string;
  /** Base64 SHA-256 of the server key's SubjectPublicKeyInfo, for engines that pin by key. */
  spkiHash: string;
}

function openssl(args: string[], cwd: string): void {
  execFileSync("openssl", args, { cwd, stdio: ["ignore", "ignore", "pipe"] });
}

/** A fresh test CA and a server certificate for 127.0.0.1 and localhost, made with the openssl tool. */
export function generateTls(): TlsMaterial {
  const dir = mkdtempSync(join(tmpdir(), "vaultbays-fake-tls-"));
  try {
    const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
    writeFileSync(
      join(dir, "ca.cnf"),
      [
        "[req]",
        "distinguished_name=dn",
        "x509_extensions=ca_ext",
        "prompt=no",
        "[dn]",
        "CN=Vaultbays fake server test CA",
        "[ca_ext]",
        "basicConstraints=critical,CA:TRUE,pathlen:0",
        "keyUsage=critical,keyCertSign,cRLSign",
        "subjectKeyIdentifier=hash",
        "",
      ].join("\n"),
    );
    writeFileSync(
      join(dir, "server.ext"),
      [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature,keyEncipherment",
        "extendedKeyUsage=serverAuth",
        "subjectAltName=IP:127.0.0.1,DNS:localhost",
        "authorityKeyIdentifier=keyid",
        "subjectKeyIdentifier=hash",
        "",
      ].join("\n"),
    );
    openssl(["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-config", "ca.cnf"], dir);
    openssl(["req", "-new", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"], dir);
    openssl(
      [
        "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "30", "-sha256", "-extfile", "server.ext",
      ],
      dir,
    );
    const certPem = readFileSync(join(dir, "server.pem"), "utf8");
    return {
      caPem: readFileSync(join(dir, "ca.pem"), "utf8"),
      certPem,
      keyPem: readFileSync(join(dir, "server.key"), "utf8"),
      spkiHash: spkiHashOf(certPem),
    };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export function spkiHashOf(certPem: string): string {
  const der = new X509Certificate(certPem).publicKey.export({ type: "spki", format: "der" });
  return createHash("sha256").update(der).digest("base64");
}

/** Reuses the material in a folder when it is there and still valid, else makes it and stores it there. */
export function tlsInFolder(folder: string): TlsMaterial {
  const files = ["ca.pem", "server.pem", "server.key"].map((f) => join(folder, f));
  if (files.every((f) => existsSync(f))) {
    const [caPem, certPem, keyPem] = files.map((f) => readFileSync(f, "utf8")) as [string, string, string];
    const cert = new X509Certificate(certPem);
    if (Date.parse(cert.validTo) > Date.now() + 24 * 3600 * 1000) {
      return { caPem, certPem, keyPem, spkiHash: spkiHashOf(certPem) };
    }
  }
  const fresh = generateTls();
  writeFileSync(files[0]!, fresh.caPem);
  writeFileSync(files[1]!, fresh.certPem);
  writeFileSync(files[2]!, fresh.keyPem, { mode: 0o600 });
  return fresh;
}
