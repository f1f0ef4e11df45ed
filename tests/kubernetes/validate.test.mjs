// SPDX-License-Identifier: Apache-2.0
// The manifests of deploy/kubernetes checked against the Kubernetes API's
// schemas (kubernetes-models: types, required fields, enumerations and
// formats of every field), strictly against the API's types
// (kubernetes-types under tsc --strict, which refuses any field the API does
// not have, as the API server's strict field validation does), and against
// each other where neither can see: what the Service, the budget, the
// autoscaler and the network policy select must be the Deployment's pods and
// ports, the kustomization must apply them all. broken.yaml shows that a
// manifest with a fault is refused, and for the fault it has.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { parseAllDocuments } from "yaml";

const here = dirname(fileURLToPath(import.meta.url));
const repository = join(here, "..", "..");
const manifests = join(repository, "deploy", "kubernetes");

// Every YAML document of FILE as a plain object; a YAML error is a failure.
function documents(file) {
  return parseAllDocuments(readFileSync(file, "utf8"))
    .map((doc) => {
      if (doc.errors.length) throw new Error(`${file}: ${doc.errors[0].message}`);
      return doc.toJS();
    })
    .filter((object) => object !== null);
}

// The model class of an object's apiVersion and kind: core objects are under
// "v1", the others under their group and version.
async function modelOf(object) {
  const { apiVersion, kind } = object;
  assert.ok(typeof apiVersion === "string" && typeof kind === "string", "apiVersion and kind are needed");
  let module;
  try {
    module = await import(`kubernetes-models/${apiVersion}/${kind}`);
  } catch {
    throw new Error(`unknown apiVersion/kind ${apiVersion}/${kind}`);
  }
  return module[kind];
}

// Throws with the schema's complaint when OBJECT does not fit.
async function validate(object) {
  const Model = await modelOf(object);
  new Model(object).validate();
}

// The API objects; kustomization.yaml is kustomize's, checked on its own.
const files = readdirSync(manifests)
  .filter((name) => name.endsWith(".yaml") && name !== "kustomization.yaml")
  .sort();
const byKind = {};
for (const name of files) {
  for (const object of documents(join(manifests, name))) {
    byKind[object.kind] = { ...object, file: name };
  }
}

test("every manifest fits the API's schema", async (t) => {
  for (const kind of ["Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler",
                      "NetworkPolicy"]) {
    assert.ok(byKind[kind], `a ${kind} is there`);
  }
  for (const name of files) {
    for (const object of documents(join(manifests, name))) {
      await t.test(`${name}: ${object.kind} ${object.metadata?.name}`, () => validate(object));
    }
  }
});

test("Service, budget and autoscaler reach the Deployment's pods", () => {
  const deployment = byKind.Deployment;
  const pod = deployment.spec.template;
  const labels = pod.metadata.labels;
  const selects = (selector) => Object.entries(selector).every(([k, v]) => labels[k] === v);
  const container = pod.spec.containers.find((c) => c.name === "calc");
  const port = container.ports.find((p) => p.containerPort === 9001);
  assert.ok(port, "the container declares port 9001");

  assert.ok(selects(deployment.spec.selector.matchLabels), "the Deployment selects its own pods");
  assert.ok(selects(byKind.Service.spec.selector), "the Service selects the pods");
  const target = byKind.Service.spec.ports[0].targetPort;
  assert.ok(target === port.name || target === 9001, `Service targetPort ${target} is the pod's port`);
  assert.ok(selects(byKind.PodDisruptionBudget.spec.selector.matchLabels), "the budget selects the pods");
  const ref = byKind.HorizontalPodAutoscaler.spec.scaleTargetRef;
  assert.deepEqual([ref.kind, ref.name], ["Deployment", deployment.metadata.name]);
  assert.ok(container.resources.requests.cpu, "CPU utilisation needs a CPU request");

  for (const probe of [container.readinessProbe, container.livenessProbe]) {
    assert.ok(probe.httpGet.port === port.name || probe.httpGet.port === 9001, "probes ask the service's port");
    // The kubelet gives up on a probe after timeoutSeconds (1 s by default).
    assert.ok(probe.timeoutSeconds < probe.periodSeconds, "a probe ends before the next one starts");
  }
  // A pod goes out of the Service before the kubelet restarts it.
  const after = (p) => p.periodSeconds * p.failureThreshold;
  assert.ok(after(container.readinessProbe) < after(container.livenessProbe));
  // The stop signal comes after the pause, and both within the grace period.
  assert.ok(container.lifecycle.preStop.sleep.seconds < pod.spec.terminationGracePeriodSeconds);

  // The network policy admits the pods' port and nothing else, and lets
  // them open no connection.
  const policy = byKind.NetworkPolicy.spec;
  assert.ok(selects(policy.podSelector.matchLabels), "the network policy selects the pods");
  assert.deepEqual([...policy.policyTypes].sort(), ["Egress", "Ingress"]);
  assert.equal(policy.ingress.length, 1);
  assert.deepEqual(policy.ingress[0].from, undefined, "from anywhere");
  const admitted = policy.ingress[0].ports;
  assert.equal(admitted.length, 1);
  assert.ok(admitted[0].port === port.name || admitted[0].port === 9001, "the service's port only");
  assert.equal(admitted[0].protocol, "TCP");
  assert.deepEqual(policy.egress, []);

  // Spread over zones, then hosts, counting the pods of one revision.
  const spread = pod.spec.topologySpreadConstraints;
  assert.deepEqual(spread.map((c) => c.topologyKey),
                   ["topology.kubernetes.io/zone", "kubernetes.io/hostname"]);
  for (const constraint of spread) {
    assert.ok(selects(constraint.labelSelector.matchLabels), `${constraint.topologyKey} counts the pods`);
    assert.ok(constraint.matchLabelKeys.includes("pod-template-hash"), "one revision at a time");
  }
});

// The six recommended labels, alike on every object and the pods; selectors
// use only those that never change for a running Deployment.
test("the recommended labels, and selectors that stay", () => {
  const version = readFileSync(join(repository, "CMakeLists.txt"), "utf8")
    .match(/project\(calc VERSION ([0-9.]+)/)[1];
  const recommended = {
    "app.kubernetes.io/name": "calc",
    "app.kubernetes.io/instance": "calc",
    "app.kubernetes.io/version": version,
    "app.kubernetes.io/component": "server",
    "app.kubernetes.io/part-of": "calc",
    "app.kubernetes.io/managed-by": "kustomize",
  };
  const withLabels = Object.values(byKind).map((o) => [`${o.kind} ${o.metadata.name}`, o.metadata.labels]);
  withLabels.push(["the Deployment's pods", byKind.Deployment.spec.template.metadata.labels]);
  for (const [what, labels] of withLabels) assert.deepEqual(labels, recommended, what);
  const stable = ["app.kubernetes.io/instance", "app.kubernetes.io/name"];
  for (const selector of [byKind.Deployment.spec.selector.matchLabels, byKind.Service.spec.selector,
                          byKind.PodDisruptionBudget.spec.selector.matchLabels,
                          byKind.NetworkPolicy.spec.podSelector.matchLabels]) {
    assert.deepEqual(Object.keys(selector).sort(), stable);
  }
});

// kubectl apply -k: every manifest, and the one line that sets the image.
test("the kustomization applies every manifest and sets the image by digest", () => {
  const [kustomization] = documents(join(manifests, "kustomization.yaml"));
  assert.equal(kustomization.apiVersion, "kustomize.config.k8s.io/v1beta1");
  assert.equal(kustomization.kind, "Kustomization");
  assert.deepEqual([...kustomization.resources].sort(), files);
  const container = byKind.Deployment.spec.template.spec.containers.find((c) => c.name === "calc");
  const name = container.image.replace(/[:@].*$/, "");
  assert.equal(kustomization.images.length, 1);
  const [image] = kustomization.images;
  assert.equal(image.name, name, "the entry names the Deployment's image");
  assert.match(image.digest, /^sha256:[0-9a-f]{64}$/);
  assert.ok(image.newName && !/[:@]/.test(image.newName), "a repository without tag or digest");
  assert.equal(image.newTag, undefined, "a digest, not a tag");
  const line = readFileSync(join(manifests, "kustomization.yaml"), "utf8")
    .split("\n").filter((l) => l.includes(image.digest));
  assert.equal(line.length, 1, "the repository and the digest are on one line");
  assert.ok(line[0].includes(image.newName));
});

// The strict check: each object as a TypeScript constant of its kind's type
// from kubernetes-types, compiled with tsc --strict; an object literal may
// only have the fields its type names, so a misspelt field is an error.
// Returns tsc's complaints by object, in the order given.
const typeOf = {
  "v1/Service": ["core/v1", "Service"],
  "apps/v1/Deployment": ["apps/v1", "Deployment"],
  "policy/v1/PodDisruptionBudget": ["policy/v1", "PodDisruptionBudget"],
  "autoscaling/v2/HorizontalPodAutoscaler": ["autoscaling/v2", "HorizontalPodAutoscaler"],
  "networking.k8s.io/v1/NetworkPolicy": ["networking/v1", "NetworkPolicy"],
  "kustomize.config.k8s.io/v1beta1/Kustomization": [null, "Kustomization"],
};
// The fields of kustomize's Kustomization this directory uses.
const kustomizationType = `interface Kustomization {
  apiVersion: "kustomize.config.k8s.io/v1beta1";
  kind: "Kustomization";
  resources?: string[];
  images?: { name: string; newName?: string; newTag?: string; digest?: string }[];
}`;
function strictComplaints(objects) {
  // Beside node_modules, where the imports are found.
  const dir = mkdtempSync(join(here, ".strict-"));
  try {
    objects.forEach((object, i) => {
      const type = typeOf[`${object.apiVersion}/${object.kind}`];
      assert.ok(type, `no type for ${object.apiVersion}/${object.kind}`);
      const [module, name] = type;
      const head = module ? `import type { ${name} } from "kubernetes-types/${module}";` : kustomizationType;
      writeFileSync(join(dir, `object${i}.ts`),
                    `${head}\nexport const object: ${name} = ${JSON.stringify(object, null, 2)};\n`);
    });
    const tsc = join(here, "node_modules", "typescript", "bin", "tsc");
    let output = "";
    try {
      execFileSync(process.execPath, [tsc, "--strict", "--noEmit", "--pretty", "false", "--target", "es2022",
                                      "--module", "commonjs", "--moduleResolution", "node10", "--ignoreDeprecations", "5.0",
                                      ...objects.map((_, i) => join(dir, `object${i}.ts`))],
                   { cwd: here, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
    } catch (error) {
      output = `${error.stdout}${error.stderr}`;
      if (!output.includes("error TS")) throw error;
    }
    const complaints = objects.map(() => []);
    for (const line of output.split("\n")) {
      const match = line.match(/object(\d+)\.ts\(\d+,\d+\): error (.*)/);
      if (match) complaints[Number(match[1])].push(match[2]);
      else if (line.includes("error TS")) throw new Error(line);
    }
    return complaints;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("every manifest has only the fields of its type (tsc --strict)", () => {
  const objects = [];
  for (const name of [...files, "kustomization.yaml"]) {
    for (const object of documents(join(manifests, name))) objects.push({ name, object });
  }
  const complaints = strictComplaints(objects.map((o) => o.object));
  objects.forEach(({ name, object }, i) => {
    assert.deepEqual(complaints[i], [], `${name}: ${object.kind}`);
  });
});

// Each document of broken.yaml has one fault, named in metadata.name; the
// schema must refuse it for that fault (the path it names), or, for a
// misspelt field, which the schemas let through, the strict check must
// refuse it for that field.
const faults = {
  "probe-timeout-as-text": { schema: "readinessProbe/timeoutSeconds must be integer" },
  "container-without-name": { schema: "containers/0 must have required property name" },
  "strategy-type-misspelt": { schema: "strategy/type must be equal to one of the allowed values" },
  "port-protocol-not-tcp-udp-sctp": { schema: "protocol must be equal to one of the allowed values" },
  "memory-limit-not-a-quantity": { schema: "limits/memory must match" },
  "service-without-ports-list": { schema: "/ports must be array" },
  "prestop-sleep-without-seconds": { schema: "preStop/sleep must have required property seconds" },
  "security-field-misspelt": { strict: "readOnlyRootFileSystem\"' does not exist in type 'SecurityContext'" },
  "probe-field-misspelt": { strict: "periodSecond\"' does not exist in type 'Probe'" },
  "pod-security-field-misspelt": { strict: "runAsNonroot\"' does not exist in type 'PodSecurityContext'" },
  "spread-field-misspelt": { strict: "matchLabelKey\"' does not exist in type 'TopologySpreadConstraint'" },
};

test("each fault of broken.yaml is refused for what it is", async (t) => {
  const broken = documents(join(here, "broken.yaml"));
  assert.deepEqual(broken.map((o) => o.metadata.name).sort(), Object.keys(faults).sort());
  const complaints = strictComplaints(broken);
  for (const [i, object] of broken.entries()) {
    const fault = faults[object.metadata.name];
    await t.test(object.metadata.name, async () => {
      if (fault.schema) {
        await assert.rejects(validate(object), (error) => {
          assert.ok(error.message.includes(fault.schema), error.message);
          return true;
        });
      } else {
        // The schemas accept it: this is what the strict check is for.
        await validate(object);
        assert.ok(complaints[i].some((c) => c.includes(fault.strict)), complaints[i].join("\n"));
      }
    });
  }
  await t.test("an unknown kind", async () => {
    await assert.rejects(validate({ apiVersion: "apps/v1", kind: "Deploymnet" }), /unknown apiVersion\/kind/);
  });
});
