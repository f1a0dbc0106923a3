/* Tests of image inspection: the inspect objects of single- and multi-manifest layouts, member by
 * member and byte for byte, and refusals that leave the caller's array as it was. */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "layout_fixture.h"
#include "qmcImageInspect.h"
#include "qmcRuntimeApi.h"

using namespace qmctest;

namespace {

// Compact rendering lets a test compare a whole object, member order included, without depending
// on tabs or line breaks. The printer's buffer is copied and then released with cJSON_free; a null
// result becomes "", so a failed print shows up as a mismatch instead of a crash.
std::string unformatted(const cJSON *j)
{
    char *s = cJSON_PrintUnformatted(j);
    std::string out = s ? s : "";
    cJSON_free(s);
    return out;
}

/* qmcImageInfoGet's text, or "" with the error number in *err. */
std::string infoGet(const std::string &layout, int *err = nullptr)
{
    // Cleared first so that a number left by an earlier call cannot pass for this call's result.
    errnoSet(0);
    char *text = qmcImageInfoGet(layout.c_str());
    // Read straight after the call, before the copy and the free, so that nothing in between can
    // change the number.
    if (err)
        *err = errnoGet();
    std::string out = text ? text : "";
    // The returned text belongs to the caller. On refusal the pointer is null, for which free does
    // nothing.
    free(text);
    return out;
}

/* An image whose configuration fills every member the inspect object copies. */
ImageSpec fullImage()
{
    // The layers hold 100 and 23 bytes, giving the Size of 123 that the tests expect. "Extra" is
    // there to be left out of the inspect object, and the null OnBuild has to stay null instead of
    // turning into "".
    return {.layers = {std::string(100, 'x'), std::string(23, 'y')},
            .configMembers = R"({"User":"1000","ExposedPorts":{"80/tcp":{}},"Env":["A=1"],"Cmd":["-v"],)"
                             R"("Entrypoint":["/app"],"WorkingDir":"/w","Image":"base","Volumes":{"/data":{}},)"
                             R"("OnBuild":null,"Labels":{"k":"v"},"StopSignal":"SIGTERM","Extra":1})",
            .extraTop = R"("created":"2020-01-01T00:00:00Z","container":"c0","container_config":{"Cmd":["sh"]},)"
                        R"("author":"A. Author")"};
}

TEST(ImageInspect, SingleManifestTextByteForByte)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    ImageBlobs img = b.addImage(fullImage());
    // The fixture keeps bare digests, while diff_ids in the output carry the "sha256:" prefix.
    std::string diff0 = "sha256:" + img.diffIds[0], diff1 = "sha256:" + img.diffIds[1];
    // Layout counts here as well as content: a tab follows each colon, and an empty object still
    // takes two lines. RepoTags is "" because this manifest has none, and there is no annotations
    // member because the image was added without a tag.
    std::string want = "[{\n"
                       "\t\t\"Id\":\t\"" + img.config.digest + "\",\n"
                       "\t\t\"RepoTags\":\t\"\",\n"
                       "\t\t\"Created\":\t\"2020-01-01T00:00:00Z\",\n"
                       "\t\t\"Container\":\t\"c0\",\n"
                       "\t\t\"ContainerConfig\":\t{\n"
                       "\t\t\t\"Cmd\":\t[\"sh\"]\n"
                       "\t\t},\n"
                       "\t\t\"qmcVersion\":\t\"1.0.1.2\",\n"
                       "\t\t\"Author\":\t\"A. Author\",\n"
                       "\t\t\"Config\":\t{\n"
                       "\t\t\t\"Hostname\":\t\"Quilmar\",\n"
                       "\t\t\t\"Domainname\":\t\"\",\n"
                       "\t\t\t\"User\":\t\"1000\",\n"
                       "\t\t\t\"ExposedPorts\":\t{\n"
                       "\t\t\t\t\"80/tcp\":\t{\n"
                       "\t\t\t\t}\n"
                       "\t\t\t},\n"
                       "\t\t\t\"Env\":\t[\"A=1\"],\n"
                       "\t\t\t\"Cmd\":\t[\"-v\"],\n"
                       "\t\t\t\"Entrypoint\":\t[\"/app\"],\n"
                       "\t\t\t\"WorkingDir\":\t\"/w\",\n"
                       "\t\t\t\"Image\":\t\"base\",\n"
                       "\t\t\t\"Volumes\":\t{\n"
                       "\t\t\t\t\"/data\":\t{\n"
                       "\t\t\t\t}\n"
                       "\t\t\t},\n"
                       "\t\t\t\"OnBuild\":\tnull,\n"
                       "\t\t\t\"Labels\":\t{\n"
                       "\t\t\t\t\"k\":\t\"v\"\n"
                       "\t\t\t},\n"
                       "\t\t\t\"StopSignal\":\t\"SIGTERM\"\n"
                       "\t\t},\n"
                       "\t\t\"Architecture\":\t\"amd64\",\n"
                       "\t\t\"Os\":\t\"quilmar\",\n"
                       "\t\t\"Size\":\t123,\n"
                       "\t\t\"VirtualSize\":\t123,\n"
                       "\t\t\"RootFS\":\t{\n"
                       "\t\t\t\"type\":\t\"layers\",\n"
                       "\t\t\t\"diff_ids\":\t[\"" + diff0 + "\", \"" + diff1 + "\"]\n"
                       "\t\t}\n"
                       "\t}]";
    // Starts at a value other than 0, so the check below passes only if the call's number was
    // really stored.
    int err = -1;
    EXPECT_EQ(infoGet(b.dir(), &err), want);
    EXPECT_EQ(err, 0);
}

TEST(ImageInspect, MultiManifestObjectsInIndexOrder)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    // Empty configMembers makes this the opposite of fullImage: the copied configuration members
    // have no source and must come out as "".
    ImageBlobs first = b.addImage({.layers = {std::string(7, 'a')}, .os = "linux", .tag = "v1", .configMembers = ""});
    ImageSpec second = fullImage();
    second.arch = "arm64";
    ImageBlobs two = b.addImage(second);
    /* The first manifest file carries RepoTags of its own. */
    std::string manifest = readFile(first.manifest.path);
    // Inserts before the final character, so {...} becomes {...,"RepoTags":[...]}. This works only
    // while the manifest text ends in its closing brace with no newline after it.
    manifest.insert(manifest.size() - 1, R"(,"RepoTags":["r:1","r:2"])");
    // The longer text has a new digest and size, so index entry 0 must be made to describe it; the
    // old entry would no longer match.
    b.repointManifest(0, first, manifest);

    cJSON *array = cJSON_CreateArray();
    ASSERT_EQ(qmcImageInspect(b.dir().c_str(), array), 0);
    ASSERT_EQ(cJSON_GetArraySize(array), 2);
    // The eleven members after Hostname and Domainname, in output order. An absent member gives
    // "", unlike the explicit null in fullImage.
    const std::string empty11 = R"("User":"","ExposedPorts":"","Env":"","Cmd":"","Entrypoint":"","WorkingDir":"",)"
                                R"("Image":"","Volumes":"","OnBuild":"","Labels":"","StopSignal":"")";
    EXPECT_EQ(unformatted(cJSON_GetArrayItem(array, 0)),
              R"({"Id":")" + first.config.digest + R"(","RepoTags":["r:1","r:2"],"Created":"","Container":"",)"
              R"("ContainerConfig":"","qmcVersion":"1.0.1.2","Author":"",)"
              R"("Config":{"Hostname":"Quilmar","Domainname":"",)" + empty11 + "},"
              R"("Architecture":"amd64","Os":"linux","Size":7,"VirtualSize":7,)"
              R"("RootFS":{"type":"layers","diff_ids":["sha256:)" + first.diffIds[0] + R"("]},)"
              R"("annotations":{"org.opencontainers.image.ref.name":"v1"}})");
    // Borrowed from the array, so it must not be used or freed after the cJSON_Delete below.
    const cJSON *obj = cJSON_GetArrayItem(array, 1);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(obj, "Id")), two.config.digest.c_str());
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(obj, "Architecture")), "arm64");
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(obj, "Size")), 123);
    EXPECT_EQ(cJSON_GetObjectItem(obj, "annotations"), nullptr) << "an index entry without annotations gives none";
    cJSON_Delete(array);
}

TEST(ImageInspect, RefusalsLeaveTheArrayAsPassed)
{
    TempDir tmp;
    LayoutBuilder b(tmp / "img");
    ImageBlobs ok = b.addImage({.layers = {std::string(3, 'a')}});
    // The damaged image comes second, so a valid manifest precedes it in the index and a partly
    // filled array would be noticed.
    ImageBlobs broken = b.addImage({.layers = {std::string(4, 'b')}, .tag = "second"});
    writeFile(broken.layers[0].path, "BBBB"); /* same size, other digest */

    // Each case runs through both entry points: qmcImageInspect returns the error number, while
    // qmcImageInfoGet gives no text and reports it through errnoGet.
    struct {
        const char *name;
        std::string dir;
        int err;
    } cases[] = {
        {"NoLayoutFile", tmp / "none", QMC_ERR_OCI_LAYOUT_NOT_FOUND},
        {"SecondManifestBroken", b.dir(), QMC_ERR_MANIFEST_INVALID},
    };
    for (const auto &c : cases) {
        // The array starts with one element, so both an added object and a lost element would
        // change the text compared below.
        cJSON *array = cJSON_Parse(R"(["kept"])");
        EXPECT_EQ(qmcImageInspect(c.dir.c_str(), array), c.err) << c.name;
        EXPECT_EQ(unformatted(array), R"(["kept"])") << c.name;
        cJSON_Delete(array);
        int err = 0;
        EXPECT_EQ(infoGet(c.dir, &err), "") << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
    cJSON *array = cJSON_CreateArray();
    EXPECT_EQ(qmcImageInspect(nullptr, array), QMC_EINVAL);
    cJSON_Delete(array);
    errnoSet(0);
    // Called directly because infoGet turns a null pointer into "", which would hide the
    // difference between no text and empty text.
    EXPECT_EQ(qmcImageInfoGet(nullptr), nullptr);
    EXPECT_EQ(errnoGet(), QMC_EINVAL);
}

} // namespace
